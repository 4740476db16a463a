// Small asynchronous building blocks of both programs' runtimes (Boost.Asio coroutines):
//
// - `AsyncLock<T>`: a value behind an asynchronous lock. A task waiting for it yields instead of
//   blocking its thread, and waiters are served in arrival order. Built on a capacity-1 channel:
//   locking is sending the one token, unlocking is taking it out again, so the channel's own FIFO
//   of blocked senders is the waiter queue. `with(fn)` runs one function under the lock and
//   returns its result.
// - `PriorityGate`: lets one kind of work go ahead of another that would otherwise take turns
//   with it at a lock. The favoured work holds a pass while it runs; the other waits, before it
//   queues for the lock, until the passes taken before it are all returned.
// - `TaskHandle`: the join and abort handle of a spawned task. A task that ends with an
//   exception, or with a failed `base::Status`, is reported with its name to the spawning code,
//   which logs it: nothing else may be waiting for its result.
// - `ShutdownSender` / `ShutdownReceiver`: the one-shot shutdown broadcast every long-running task
//   listens to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.h"

namespace svc {

namespace asio = boost::asio;

// A channel that carries no value: used as a lock token or as a "closed" notification.
using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
class AsyncLock {
 public:
  // Move-only: a copy would unlock twice and break the exclusion.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    // Releases early; the guard is empty afterwards.
    void unlock() { release(); }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    void release() {
      if (lock_ != nullptr) {
        // Taking the token hands the lock to the longest-waiting sender, if any.
        lock_->token_.try_receive([](boost::system::error_code) {});
        lock_ = nullptr;
      }
    }
    AsyncLock* lock_;
  };

  template <class... Args>
  explicit AsyncLock(const asio::any_io_executor& ex, Args&&... args)
      : token_(ex, 1), value_(std::forward<Args>(args)...) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock. A cancelled wait takes nothing.
  asio::awaitable<Guard> lock() {
    co_await token_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

  // Runs `fn(value)` under the lock and returns its result (a copy or move of it, never a
  // reference into the value). Name the function first, as with `base::run_blocking`: g++ 12
  // destroys a capturing lambda written inside a co_await expression twice.
  //
  //   auto read = [&](db::Database& database) { return db::get_event(database, id); };
  //   base::Result<std::optional<db::EventDetails>> found = co_await app->database->with(read);
  template <class F, class R = std::decay_t<std::invoke_result_t<F&, T&>>>
  asio::awaitable<R> with(F fn) {
    Guard guard = co_await lock();
    co_return fn(*guard);
  }

  std::optional<Guard> try_lock() {
    if (token_.try_send(boost::system::error_code{})) return Guard(this);
    return std::nullopt;
  }

  // Direct access for the sole owner (start-up before sharing, shutdown after the last user).
  T& unsafe_value() { return value_; }

 private:
  SignalChannel token_;
  T value_;
};

struct PriorityGateState;

// Favoured work takes a `Pass` for as long as it runs (several steps, each queueing for a lock
// of its own); other work calls `wait_for_earlier()` before it queues and so cannot slip in
// between those steps. Only passes taken before that call hold it up: a steady stream of
// favoured work delays the other kind by at most the work already under way when it came.
class PriorityGate {
 public:
  class Pass {
   public:
    Pass(Pass&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }

   private:
    friend class PriorityGate;
    Pass(std::shared_ptr<PriorityGateState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void release();
    std::shared_ptr<PriorityGateState> state_;
    std::uint64_t id_ = 0;
  };

  PriorityGate();
  PriorityGate(const PriorityGate&) = delete;
  PriorityGate& operator=(const PriorityGate&) = delete;

  [[nodiscard]] Pass enter();
  // Returns once every pass taken before this call has been returned.
  asio::awaitable<void> wait_for_earlier();

 private:
  std::shared_ptr<PriorityGateState> state_;
};

struct PriorityGateState {
  struct Waiter {
    std::uint64_t last;  // the newest pass it waits for
    std::shared_ptr<SignalChannel> woken;  // closed when those passes are all returned
  };
  std::mutex mutex;
  std::uint64_t next = 0;
  std::set<std::uint64_t> held;
  std::vector<Waiter> waiters;
};

inline PriorityGate::PriorityGate() : state_(std::make_shared<PriorityGateState>()) {}

inline PriorityGate::Pass PriorityGate::enter() {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next++;
  state_->held.insert(id);
  return Pass(state_, id);
}

inline void PriorityGate::Pass::release() {
  if (!state_) return;
  std::shared_ptr<PriorityGateState> state = std::move(state_);
  std::vector<std::shared_ptr<SignalChannel>> wake;
  {
    std::lock_guard lock(state->mutex);
    state->held.erase(id_);
    const bool none_held = state->held.empty();
    const std::uint64_t oldest = none_held ? 0 : *state->held.begin();
    std::erase_if(state->waiters, [&](PriorityGateState::Waiter& w) {
      if (!none_held && oldest <= w.last) return false;
      wake.push_back(std::move(w.woken));
      return true;
    });
  }
  for (auto& channel : wake) channel->close();
}

inline asio::awaitable<void> PriorityGate::wait_for_earlier() {
  auto woken = std::make_shared<SignalChannel>(co_await asio::this_coro::executor, 0);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->held.empty()) co_return;
    state_->waiters.push_back({state_->next - 1, woken});
  }
  co_await woken->async_receive(asio::as_tuple(asio::use_awaitable));
}

// Receives the text of a spawned task's fault ("Task <name> ended with an exception: <what>",
// "Task <name> failed: <error chain>"), for the spawning code to log; called on a thread of the
// task's executor.
using TaskReport = std::function<void(const std::string& text)>;

// Join and abort handle of a task started with `spawn_task`. Copies share the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation; the task stops at its next suspension point that honours it.
  void abort() const {
    if (!state_) return;
    auto state = state_;
    state->aborted.store(true);
    asio::post(state->strand, [state] {
      if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Waits until the task has run to its first wait: what it does before that, such as writing
  // its start record, has happened. (The task's first step and this wait are queued on the
  // task's strand in that order.)
  asio::awaitable<void> first_step_done() const {
    if (!state_) co_return;
    co_await asio::post(state_->strand, asio::use_awaitable);
  }

  [[nodiscard]] bool finished() const { return state_ && state_->done.load(); }
  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

  // Waits until the task has ended (normally, with a fault, or cancelled). Returns whether it
  // ended normally: false after a fault or an abort.
  asio::awaitable<bool> join() const {
    if (!state_) co_return false;
    auto state = state_;
    if (!state->done.load()) {
      co_await state->finished.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return state->error == nullptr && !state->failed.load() && !state->aborted.load();
  }

  template <class Ex>
  friend TaskHandle spawn_task(const Ex& ex, asio::awaitable<void> task, std::string name,
                               TaskReport report);
  template <class Ex>
  friend TaskHandle spawn_task(const Ex& ex, asio::awaitable<base::Status> task, std::string name,
                               TaskReport report);

  // Shared by the handles and the task's completion.
  struct State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), finished(ex, 0) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> failed{false};  // ended with a failed Status
    std::exception_ptr error;
    SignalChannel finished;  // closed when the task ends
  };

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// The completion of a spawned task: records how it ended, reports a fault with the task's name
// and wakes the joiners.
inline void finish_task(const std::shared_ptr<TaskHandle::State>& state, const std::string& name,
                        const TaskReport& report, std::exception_ptr e) {
  if (e && !state->aborted.load() && report) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report(fmt::format("Task {} ended with an exception: {}", name, ex.what()));
    } catch (...) {
      report(fmt::format("Task {} ended with an exception", name));
    }
  }
  state->error = std::move(e);
  state->done.store(true);
  state->finished.close();
}

inline asio::awaitable<void> report_failed_status(asio::awaitable<base::Status> task,
                                                  std::string name, TaskReport report,
                                                  std::shared_ptr<std::atomic<bool>> failed) {
  base::Status status = co_await std::move(task);
  if (!status) {
    failed->store(true);
    if (report) report(fmt::format("Task {} failed: {}", name, status.error().chain()));
  }
}

}  // namespace detail

// Starts `task` on its own strand of `ex` and returns its handle at once. `name` names the task
// in the text handed to `report` when it ends with an exception (an abort is no fault); an
// empty `report` leaves the fault to `join` alone.
template <class Ex>
TaskHandle spawn_task(const Ex& ex, asio::awaitable<void> task, std::string name,
                      TaskReport report) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(asio::any_io_executor(ex));
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, name = std::move(name), report = std::move(report)](std::exception_ptr e) {
                       detail::finish_task(state, name, report, std::move(e));
                     }));
  return handle;
}

// The same for a task that ends with a Status: a failure is reported with the name as well, and
// `join` reports it.
template <class Ex>
TaskHandle spawn_task(const Ex& ex, asio::awaitable<base::Status> task, std::string name,
                      TaskReport report) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(asio::any_io_executor(ex));
  auto state = handle.state_;
  // The flag lives apart from the state so that the task's frame does not keep the state alive.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::string label = name;
  asio::co_spawn(state->strand,
                 detail::report_failed_status(std::move(task), std::move(label), report, failed),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, failed, name = std::move(name), report](std::exception_ptr e) {
                       state->failed.store(failed->load());
                       detail::finish_task(state, name, report, std::move(e));
                     }));
  return handle;
}

// The shutdown broadcast: sent once; every receiver sees it, also one subscribed after the send
// (a task restarted during shutdown ends at once instead of waiting for a send that already
// happened). When every sender goes without a send, receivers wake with "closed".
class ShutdownReceiver;

class ShutdownSender {
 public:
  // Creates the broadcast; the caller subscribes receivers from the sender.
  explicit ShutdownSender(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ShutdownSender(const ShutdownSender& other) : state_(other.state_) { add_ref(); }
  ShutdownSender& operator=(const ShutdownSender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ShutdownSender() { drop(); }

  // Sends the value; returns the number of receivers that will see it (0: nobody listens).
  std::size_t send() const;
  ShutdownReceiver subscribe() const;

 private:
  friend class ShutdownReceiver;
  struct State {
    explicit State(const asio::any_io_executor& ex) : value(ex, 0) {}
    std::mutex mutex;
    bool sent = false;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    SignalChannel value;  // closed on send, or when the last sender goes unsent
  };
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->value.close();
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver(ShutdownReceiver&& other) noexcept
      : state_(std::move(other.state_)), late_(other.late_) {}
  ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      late_ = other.late_;
    }
    return *this;
  }
  ShutdownReceiver(const ShutdownReceiver&) = delete;
  ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
  ~ShutdownReceiver() { drop(); }

  // Waits for the value. Returns true when it arrived (at once when it was sent before the
  // subscription), false when the broadcast closed (every sender gone) without it. Either way
  // the listening task should end.
  asio::awaitable<bool> recv() {
    auto state = state_;
    if (!state) co_return false;
    if (late_) co_return true;
    co_await state->value.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    co_return state->sent;
  }

 private:
  friend class ShutdownSender;
  ShutdownReceiver(std::shared_ptr<ShutdownSender::State> state, bool late)
      : state_(std::move(state)), late_(late) {}
  void drop() {
    if (!state_) return;
    // The local reference outlives the lock: dropping the last reference while holding the
    // state's own mutex would destroy the mutex under the lock.
    std::shared_ptr<ShutdownSender::State> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (!late_) --state->receivers;
  }
  std::shared_ptr<ShutdownSender::State> state_;
  bool late_ = false;  // subscribed after the send
};

inline std::size_t ShutdownSender::send() const {
  std::size_t receivers = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sent) return 0;
    state_->sent = true;
    receivers = state_->receivers;
  }
  state_->value.close();
  return receivers;
}

inline ShutdownReceiver ShutdownSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  bool late = state_->sent;
  if (!late) ++state_->receivers;
  return ShutdownReceiver(state_, late);
}

// How long a server waits after a failed accept before the next one.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// Waits `pause` unless the shutdown comes first (then true). A server's accept loop takes this
// after a failed accept: a lasting cause (no file descriptor left while many clients are
// connected) would otherwise be retried at once, over and over, keeping a worker busy and
// flooding the log until clients leave.
inline asio::awaitable<bool> pause_unless_shutdown(ShutdownReceiver& shutdown,
                                                   std::chrono::milliseconds pause) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  // Named first: g++ 12 mishandles temporaries built inside a co_await expression.
  asio::awaitable<bool> received = shutdown.recv();
  asio::awaitable<void> waited = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(received) || std::move(waited));
  co_return first.index() == 0;
}

}  // namespace svc
