// A task on an executor with a record scope has that scope current wherever it runs: at its
// start and after every kind of wait, on whichever worker resumes it, while another task on the
// same strand, between its steps, has none.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_lock.h"
#include "base/record_scope.h"
#include "base/run_blocking.h"
#include "logger/logger.h"
#include "tests/fixtures/test_runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Starts coroutines with and without a record scope on a shared runtime and compares
// logger::current_scope() with the expected pointer after each kind of suspension. Tasks started
// through svc::with_record_scope expect their own scope, the others expect null. Mismatches from
// all tasks collect in one Misses object, which the tests read only after waiting on the futures
// of the tasks they started.
struct NoLimit final : logger::RecordScope {
  bool admit() override { return true; }
  void written(std::size_t) override {}
};

// Where a task found another scope current than its own.
struct Misses {
  // Guards the list below, since tasks on different threads may report at the same time.
  std::mutex mutex;
  std::vector<std::string> where;
  // Compares by identity, on the calling thread. The lock is taken only for a mismatch, so
  // matching checks do not serialise the tasks and hide interleavings.
  void check(const logger::RecordScope* expected, const std::string& step) {
    if (logger::current_scope() == expected) return;
    std::lock_guard hold(mutex);
    where.push_back(step);
  }
};

// Used in two ways: awaited directly, where it inherits the caller's executor, and spawned as a
// task of its own.
asio::awaitable<void> nested(const logger::RecordScope* expected, Misses& misses) {
  misses.check(expected, "in a nested coroutine");
  // The timer uses the coroutine's own executor, so its completion comes back through whatever
  // scope that executor carries.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  misses.check(expected, "in a nested coroutine after a timer");
}

// Walks one task through each kind of wait in turn. The expected pointer stays the same
// throughout, except on the blocking pool.
asio::awaitable<void> steps(const logger::RecordScope* expected, Misses& misses,
                            std::shared_ptr<svc::AsyncLock<int>> lock,
                            asio::any_io_executor pool, int round) {
  const std::string at = " (round " + std::to_string(round) + ")";
  misses.check(expected, "at the start" + at);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  misses.check(expected, "after a timer" + at);
  co_await nested(expected, misses);
  misses.check(expected, "after a nested coroutine" + at);
  // The child gets the same executor, and with it the same scope, or none if the parent has none.
  co_await asio::co_spawn(ex, nested(expected, misses), asio::use_awaitable);
  misses.check(expected, "after a child task" + at);
  asio::steady_timer a(ex, 1ms);
  // The one-hour timer never runs out: when the first wait completes, the || operator cancels the
  // other.
  asio::steady_timer b(ex, 1h);
  (void)co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
  misses.check(expected, "after one of two waits" + at);
  {
    // One lock serves the tasks of all rounds, and it is held across a timer below, so others have
    // to queue and are resumed by a release from a different task.
    auto held = co_await lock->lock();  // contended by the other tasks
    misses.check(expected, "after a contended lock" + at);
    asio::steady_timer inside(ex, 1ms);
    co_await inside.async_wait(asio::use_awaitable);
  }
  // Work on the blocking pool expects no scope, even when the task that sent it has one.
  auto on_pool = [&misses, at] { misses.check(nullptr, "on the blocking pool" + at); };
  co_await base::run_blocking(pool, std::move(on_pool));
  misses.check(expected, "after the blocking pool" + at);
}

TEST(RecordScopeExecutor, TheScopeIsCurrentWhereverTheTaskRuns) {
  test_support::TestRuntime rt(4, 2);
  auto strand = asio::make_strand(rt.executor());
  auto scope = std::make_shared<NoLimit>();
  auto lock = std::make_shared<svc::AsyncLock<int>>(rt.executor(), 0);
  Misses misses;
  // Four tasks per round, so 200 tasks compete for the strand, the lock and the workers.
  constexpr int ROUNDS = 50;
  std::vector<std::future<void>> done;
  for (int round = 0; round < ROUNDS; ++round) {
    // Two tasks under the scope (one on the strand another one shares) and two without.
    done.push_back(asio::co_spawn(svc::with_record_scope(strand, scope),
                                  steps(scope.get(), misses, lock, rt.blocking(), round),
                                  asio::use_future));
    // Shares the strand with the scoped task above but expects null, so a scope left set between
    // two handlers would show up here.
    done.push_back(asio::co_spawn(strand, steps(nullptr, misses, lock, rt.blocking(), round),
                                  asio::use_future));
    done.push_back(asio::co_spawn(svc::with_record_scope(rt.executor(), scope),
                                  steps(scope.get(), misses, lock, rt.blocking(), round),
                                  asio::use_future));
    done.push_back(asio::co_spawn(rt.executor(),
                                  steps(nullptr, misses, lock, rt.blocking(), round),
                                  asio::use_future));
  }
  // Waits for each task and rethrows what it threw. The tasks hold a reference to misses, so none
  // may outlive this function.
  for (auto& f : done) f.get();
  std::lock_guard hold(misses.mutex);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(misses.where.empty()) << misses.where.size() << " misses, first: "
                                    << misses.where.front();
}

// A scope inside a scope: the inner one is current for the inner task, the outer one again once
// it is done.
TEST(RecordScopeExecutor, AnInnerScopeHidesTheOuterOneForItsTask) {
  test_support::TestRuntime rt(2, 1);
  auto outer = std::make_shared<NoLimit>();
  auto inner = std::make_shared<NoLimit>();
  Misses misses;
  // What the coroutine needs comes in as parameters, which live in its frame. Captures would live
  // in the lambda object instead.
  auto body = [](std::shared_ptr<NoLimit> outer, std::shared_ptr<NoLimit> inner,
                 Misses& misses) -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The executor already carries the outer scope and is wrapped once more. Only the spawned
    // child runs on the wrapped one.
    co_await asio::co_spawn(svc::with_record_scope(ex, inner), nested(inner.get(), misses),
                            asio::use_awaitable);
    // The inner task has finished and this one resumes on its own executor, so the outer scope
    // must be back.
    misses.check(outer.get(), "back in the outer task");
  };
  asio::co_spawn(svc::with_record_scope(rt.executor(), outer), body(outer, inner, misses),
                 asio::use_future)
      .get();
  EXPECT_TRUE(misses.where.empty()) << misses.where.front();
}

}  // namespace
