// Small asynchronous building blocks of the service runtime (Boost.Asio coroutines):
//
// - `AsyncLock<T>`: a value behind an asynchronous lock. A task waiting for it yields instead of
//   blocking its thread, and waiters are served in arrival order. Built on a capacity-1 channel:
//   locking is sending the one token, unlocking is taking it out again, so the channel's own FIFO
//   of blocked senders is the waiter queue.
// - `TaskHandle`: the join and abort handle of a spawned task.
// - `ShutdownSender` / `ShutdownReceiver`: the one-shot shutdown broadcast every long-running task
//   listens to.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    co_return state->error == nullptr && !state->aborted.load();
  }

  template <class Ex>
  friend TaskHandle spawn_task(const Ex& ex, asio::awaitable<void> task);

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), finished(ex, 0) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};
    std::exception_ptr error;
    SignalChannel finished;  // closed when the task ends
  };
  std::shared_ptr<State> state_;
};

// Starts `task` on its own strand of `ex` and returns its handle at once.
template <class Ex>
TaskHandle spawn_task(const Ex& ex, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(asio::any_io_executor(ex));
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->error = std::move(e);
                   state->done.store(true);
                   state->finished.close();
                 }));
  return handle;
}

// The shutdown broadcast: sent once; every receiver subscribed before the send sees it. A
// receiver subscribed after the send does not (it only wakes when every sender is gone), which
// is what a monitor restarted during shutdown gets.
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
    explicit State(const asio::any_io_executor& ex) : value(ex, 0), all_senders_gone(ex, 0) {}
    std::mutex mutex;
    bool sent = false;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    SignalChannel value;             // closed on send, or when the last sender goes unsent
    SignalChannel all_senders_gone;  // closed when the last sender goes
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
    if (last) {
      state_->value.close();
      state_->all_senders_gone.close();
    }
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver(ShutdownReceiver&& other) noexcept
      : state_(std::move(other.state_)), missed_(other.missed_) {}
  ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      missed_ = other.missed_;
    }
    return *this;
  }
  ShutdownReceiver(const ShutdownReceiver&) = delete;
  ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
  ~ShutdownReceiver() { drop(); }

  // Waits for the value. Returns true when it arrived, false when the broadcast closed (every
  // sender gone) without it. Either way the listening task should end.
  asio::awaitable<bool> recv() {
    auto state = state_;
    if (!state) co_return false;
    SignalChannel& channel = missed_ ? state->all_senders_gone : state->value;
    co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    co_return !missed_ && state->sent;
  }

 private:
  friend class ShutdownSender;
  ShutdownReceiver(std::shared_ptr<ShutdownSender::State> state, bool missed)
      : state_(std::move(state)), missed_(missed) {}
  void drop() {
    if (!state_) return;
    // The local reference outlives the lock: dropping the last reference while holding the
    // state's own mutex would destroy the mutex under the lock.
    std::shared_ptr<ShutdownSender::State> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (!missed_) --state->receivers;
  }
  std::shared_ptr<ShutdownSender::State> state_;
  bool missed_ = false;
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
  bool missed = state_->sent;
  if (!missed) ++state_->receivers;
  return ShutdownReceiver(state_, missed);
}

}  // namespace svc
