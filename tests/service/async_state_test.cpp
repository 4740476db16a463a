// The shared state's building blocks: the FIFO asynchronous lock, the shutdown broadcast, task
// handles, and the shared state's start values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/async_lock.h"
#include "service/exemption.h"
#include "service/notification_app.h"
#include "service/db.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Holds the lock, then queues waiters: they must get it in arrival order. One worker thread
// starts the waiters in the order they were spawned, so arrival order is known.
TEST(AsyncLock, ServesWaitersInArrivalOrder) {
  test_support::TestRuntime rt(1);
  svc::AsyncLock<std::vector<int>> lock(rt.executor());
  auto holder = rt.run(lock.lock());  // held by the test while the waiters line up
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto g = co_await lock.lock();
    g->push_back(id);
    co_await sleep_for(1ms);
  };
  auto waiter_fn = waiter;  // named: no temporary coroutine lambda
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), waiter_fn(i), asio::use_future));
  }
  std::this_thread::sleep_for(20ms);
  holder.unlock();
  for (auto& f : done) f.get();
  auto g = rt.run(lock.lock());
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(*g, expected);
}

// Many tasks on four threads: never two holders at once.
TEST(AsyncLock, ExcludesAcrossWorkerThreads) {
  test_support::TestRuntime rt(4);
  svc::AsyncLock<long> lock(rt.executor(), 0);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await lock.lock();
      int now = ++inside;
      if (now > max_inside) max_inside = now;
      long v = *g;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield
      *g = v + 1;
      --inside;
    }
  };
  auto worker_fn = worker;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) done.push_back(asio::co_spawn(rt.executor(), worker_fn(), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(*rt.run(lock.lock()), 8 * 200);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncLock, GuardIsMoveOnlyAndUnlocksOnce) {
  static_assert(!std::is_copy_constructible_v<svc::AsyncLock<int>::Guard>);
  test_support::TestRuntime rt(1);
  svc::AsyncLock<int> lock(rt.executor(), 5);
  {
    auto g = rt.run(lock.lock());
    auto moved = std::move(g);
    EXPECT_EQ(*moved, 5);
    EXPECT_FALSE(lock.try_lock().has_value());
  }  // both guards gone: released exactly once
  auto a = lock.try_lock();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(lock.try_lock().has_value()) << "a double unlock would let a second holder in";
}

// A waiter goes on at once when no pass is held, else once the passes taken before it are
// returned: a pass taken after it started waiting does not hold it up. One worker thread runs the
// waiter to its wait before the next step of the test is run there.
TEST(PriorityGate, WaitsOnlyForThePassesTakenBeforeIt) {
  test_support::TestRuntime rt(1);
  svc::PriorityGate gate;
  auto step = []() -> asio::awaitable<void> { co_return; };
  auto waiter = [&]() -> asio::awaitable<void> { co_await gate.wait_for_earlier(); };
  auto waiter_fn = waiter;  // named: no temporary coroutine lambda
  rt.run(waiter_fn());  // nothing held

  std::optional<svc::PriorityGate::Pass> first(gate.enter());
  auto behind_first = asio::co_spawn(rt.executor(), waiter_fn(), asio::use_future);
  rt.run(step());
  std::optional<svc::PriorityGate::Pass> second(gate.enter());
  auto behind_both = asio::co_spawn(rt.executor(), waiter_fn(), asio::use_future);
  rt.run(step());
  EXPECT_EQ(behind_first.wait_for(0s), std::future_status::timeout) << "went on past a held pass";

  first.reset();
  ASSERT_EQ(behind_first.wait_for(10s), std::future_status::ready) << "waits for a later pass";
  rt.run(step());
  EXPECT_EQ(behind_both.wait_for(0s), std::future_status::timeout) << "went on past a held pass";
  // A moved pass is returned once, by its new holder.
  svc::PriorityGate::Pass moved = std::move(*second);
  second.reset();
  rt.run(step());
  EXPECT_EQ(behind_both.wait_for(0s), std::future_status::timeout) << "returned by the moved-from pass";
  { svc::PriorityGate::Pass gone = std::move(moved); }
  EXPECT_EQ(behind_both.wait_for(10s), std::future_status::ready);
  rt.run(waiter_fn());
}

// with(fn) waits behind the holder, runs fn on the value under the lock and hands back fn's own
// result (a move-only one here); the lock is free afterwards, also when fn throws.
TEST(AsyncLock, WithRunsUnderTheLockAndReturnsTheResult) {
  test_support::TestRuntime rt(2);
  svc::AsyncLock<std::vector<int>> lock(rt.executor());
  auto holder = rt.run(lock.lock());
  std::atomic<bool> ran{false};
  auto append = [&](std::vector<int>& values) {
    ran = true;
    values.push_back(7);
    return std::make_unique<std::size_t>(values.size());
  };
  auto call = [&]() -> asio::awaitable<std::unique_ptr<std::size_t>> {
    co_return co_await lock.with(append);
  };
  auto call_fn = call;  // named: no temporary coroutine lambda
  auto result = asio::co_spawn(rt.executor(), call_fn(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load()) << "ran while another task held the lock";
  holder->push_back(1);
  holder.unlock();
  std::unique_ptr<std::size_t> size = result.get();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(*size, 2u);
  EXPECT_TRUE(lock.try_lock().has_value()) << "with kept the lock";

  auto fail = [](std::vector<int>&) -> int { throw std::runtime_error("read failed"); };
  EXPECT_THROW(rt.run(lock.with(fail)), std::runtime_error);
  EXPECT_TRUE(lock.try_lock().has_value()) << "a throwing function kept the lock";
  EXPECT_EQ(*rt.run(lock.lock()), (std::vector<int>{1, 7}));
}

TEST(ShutdownBroadcast, ReceiversSubscribedBeforeTheSendSeeIt) {
  test_support::TestRuntime rt(2);
  svc::ShutdownSender sender(rt.executor());
  auto early = sender.subscribe();
  auto listener = [](svc::ShutdownReceiver rx) -> asio::awaitable<bool> { co_return co_await rx.recv(); };
  auto f = asio::co_spawn(rt.executor(), listener(std::move(early)), asio::use_future);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(sender.send(), 1u);
  EXPECT_TRUE(f.get());

  // Subscribed after the send, with the sender still alive: it sees the value at once.
  auto late = sender.subscribe();
  EXPECT_TRUE(rt.run(listener(std::move(late))));
}

TEST(ShutdownBroadcast, EverySenderGoneWithoutASendClosesIt) {
  test_support::TestRuntime rt(2);
  std::optional<svc::ShutdownSender> sender(std::in_place, rt.executor());
  auto rx = sender->subscribe();
  sender.reset();
  auto listener = [](svc::ShutdownReceiver r) -> asio::awaitable<bool> { co_return co_await r.recv(); };
  EXPECT_FALSE(rt.run(listener(std::move(rx))));
}

// The texts a task's faults are reported with, in arrival order (tasks report on their threads).
struct Reports {
  std::mutex mutex;
  std::vector<std::string> texts;
  svc::TaskReport report() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

TEST(TaskHandle, JoinWaitsAndAbortCancels) {
  test_support::TestRuntime rt(2);
  auto forever = []() -> asio::awaitable<void> { co_await sleep_for(1h); };
  auto quick = []() -> asio::awaitable<void> { co_await sleep_for(5ms); };
  Reports reports;
  svc::TaskHandle a = svc::spawn_task(rt.executor(), forever(), "forever", reports.report());
  svc::TaskHandle b = svc::spawn_task(rt.executor(), quick(), "quick", reports.report());
  EXPECT_TRUE(rt.run(b.join()));
  EXPECT_FALSE(a.finished());
  a.abort();
  EXPECT_FALSE(rt.run(a.join())) << "an aborted task ends with a cancellation";
  EXPECT_TRUE(a.finished());
  EXPECT_TRUE(reports.taken().empty()) << "an abort is no fault";
}

// A background task's failure has nobody to report to but the log: the spawning code gets it
// with the task's name, to write it.
TEST(TaskHandle, FailuresAreReportedWithTheTaskName) {
  test_support::TestRuntime rt(2);
  auto throws = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("disk on fire");
  };
  auto throws_other = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw 42;
  };
  auto fails = []() -> asio::awaitable<base::Status> {
    co_await sleep_for(1ms);
    co_return base::Error("no route").context("Failed to reach the portal");
  };
  auto succeeds = []() -> asio::awaitable<base::Status> { co_return base::Status{}; };
  Reports reports;
  svc::TaskHandle a = svc::spawn_task(rt.executor(), throws(), "configuration sync", reports.report());
  svc::TaskHandle b =
      svc::spawn_task(rt.executor(), fails(), "exemption status checker", reports.report());
  svc::TaskHandle c = svc::spawn_task(rt.executor(), succeeds(), "agent link", reports.report());
  svc::TaskHandle d = svc::spawn_task(rt.executor(), throws_other(), "token refresh", reports.report());
  // Without a report the fault still shows in `join`.
  svc::TaskHandle e = svc::spawn_task(rt.executor(), throws(), "unreported", {});
  EXPECT_FALSE(rt.run(a.join()));
  EXPECT_FALSE(rt.run(b.join()));
  EXPECT_TRUE(rt.run(c.join()));
  EXPECT_FALSE(rt.run(d.join()));
  EXPECT_FALSE(rt.run(e.join()));
  std::vector<std::string> texts = reports.taken();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Task configuration sync ended with an exception: disk on fire",
                       "Task exemption status checker failed: Failed to reach the portal: no route",
                       "Task token refresh ended with an exception",
                   }));
}

TEST(NotificationApp, StartValues) {
  test_support::TestRuntime rt(1);
  auto portal = std::make_shared<portal_client::PortalClient>(rt.executor(), rt.blocking());
  auto app = std::make_shared<notification_app::NotificationApp>(rt.executor(), nullptr, portal);
  EXPECT_EQ(*rt.run(app->features.lock()), 0);
  EXPECT_EQ(*rt.run(app->current_locale.lock()), pellis::LOCALE_EN_US);
  EXPECT_FALSE(rt.run(app->vantor_sender.lock())->has_value());
  EXPECT_TRUE(rt.run(app->ui_sessions.lock())->empty());
  EXPECT_TRUE(rt.run(app->session_users.lock())->empty());
  EXPECT_FALSE(rt.run(app->expiry_monitor.lock())->has_value());
  EXPECT_FALSE(rt.run(app->shutdown_sender.lock())->has_value());
  EXPECT_FALSE(rt.run(portal->http_client.lock())->has_value());
  EXPECT_EQ(*rt.run(portal->base_url.lock()), "");
}

// A monitor restarted after the shutdown broadcast (the state still holds its copy of the
// sender) ends at once and lets go of the state, so the database is left with one owner again.
TEST(NotificationApp, MonitorRestartedAfterTheBroadcastEndsAtOnce) {
  test_support::TestRuntime rt(2);
  fixtures::TempDir dir;
  auto opened = db::initialize(dir.path() / "pellis.db", {}, {});
  ASSERT_TRUE(opened) << opened.error().chain();
  auto database = std::make_shared<svc::AsyncLock<db::Database>>(rt.executor(), std::move(*opened));
  auto portal = std::make_shared<portal_client::PortalClient>(rt.executor(), rt.blocking());
  auto app = std::make_shared<notification_app::NotificationApp>(rt.executor(), database, portal);

  svc::ShutdownSender sender(rt.executor());
  rt.run([](notification_app::NotificationAppRef a, svc::ShutdownSender s) -> asio::awaitable<void> {
    *(co_await a->shutdown_sender.lock()) = s;
  }(app, sender));
  sender.send();
  rt.run(exemption::restart_expiry_monitor(app));
  svc::TaskHandle monitor = **rt.run(app->expiry_monitor.lock());
  EXPECT_TRUE(rt.run(monitor.join())) << "the restarted monitor saw the broadcast";

  app.reset();
  portal.reset();
  EXPECT_EQ(database.use_count(), 1);
  db::close(std::move(database->unsafe_value()));
}

}  // namespace
