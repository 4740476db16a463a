// A bounded queue for many senders and one receiver whose close ends every wait.
//
// A bare concurrent_channel (Boost 1.81) does not wake a sender that waits for room when the
// channel is closed: that sender waits for ever. Here a sender that finds the queue full waits
// on a wake-up of its own instead of on the channel; each message the receiver takes lets the
// longest-waiting sender in (in arrival order), and `close` wakes every sender still waiting,
// whose send then reports failure. Senders never wait on the channel itself, so closing it never
// meets a waiting send.
//
// Besides its number of items, a queue may bound the bytes it holds (`Bytes` says what one item
// counts for): an item is let in while the queue is empty or its bytes stay within the bound, so
// a few large items fill the queue as surely as many small ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base {

// Items that count for no bytes: only their number is bounded.
template <class T>
struct NoBytes {
  std::size_t operator()(const T&) const noexcept { return 0; }
};

// How a send ended.
enum class QueueSend {
  Queued,
  Closed,  // the queue was closed first (the item is dropped)
  Full,    // no room in time (the item is dropped)
};

template <class T, class Bytes = NoBytes<T>>
class ClosableQueue {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // `capacity` items at most, and `byte_limit` bytes (0: no bound on bytes).
  ClosableQueue(const boost::asio::any_io_executor& ex, std::size_t capacity,
                std::size_t byte_limit = 0)
      : channel_(ex, capacity), closed_wake_(ex, 0), byte_limit_(byte_limit) {}
  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // Queues `item`, waiting while the queue is full. True once it is queued; false when the
  // queue was closed first (the item is dropped). A wait that is cancelled (the awaiting
  // coroutine is) leaves the line, so its item is never delivered, and ends with the
  // cancellation (operation_aborted), unless the item was let in first.
  boost::asio::awaitable<bool> send(T item) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      // Behind earlier waiters, never ahead of them.
      if (waiters_.empty() && let_in(item)) co_return true;
      waiter = std::make_shared<Waiter>(ex, std::move(item));
      waiters_.push_back(waiter);
    }
    // Woken when let in or when the queue closes (a wake that came first returns at once).
    try {
      co_await waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    } catch (...) {
      // Cancelled before the wait began.
      if (settle(waiter) == QueueSend::Queued) co_return true;
      throw;
    }
    switch (settle(waiter)) {
      case QueueSend::Queued:
        co_return true;
      case QueueSend::Closed:
        co_return false;
      case QueueSend::Full:
        break;
    }
    // Neither let in nor closed: the wait was cancelled.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // Queues `item`, waiting at most `max_wait` for room (not at all when it is zero). A close
  // during the wait ends it at once. A cancelled wait leaves the line as one that runs out of
  // time does, and ends with the cancellation (operation_aborted) rather than with Full: the
  // caller is being cancelled, and the queue's reader is not to blame.
  boost::asio::awaitable<QueueSend> send_within(T item, std::chrono::steady_clock::duration max_wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return QueueSend::Closed;
      if (waiters_.empty() && let_in(item)) co_return QueueSend::Queued;
      if (max_wait <= std::chrono::steady_clock::duration::zero()) co_return QueueSend::Full;
      waiter = std::make_shared<Waiter>(ex, std::move(item));
      waiters_.push_back(waiter);
    }
    boost::asio::steady_timer deadline(ex, max_wait);
    try {
      (void)co_await (
          waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
          deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    } catch (...) {
      if (settle(waiter) == QueueSend::Queued) co_return QueueSend::Queued;
      throw;
    }
    const QueueSend outcome = settle(waiter);
    const boost::asio::cancellation_state cancellation =
        co_await boost::asio::this_coro::cancellation_state;
    if (outcome == QueueSend::Full && cancellation.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return outcome;
  }

  // Queues `item` only if there is room now and nobody is waiting for it. False when full or
  // closed (the item is dropped; `is_open` says which).
  bool try_send(T item) {
    std::lock_guard lock(mutex_);
    return !closed_ && waiters_.empty() && let_in(item);
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  // Takes the next item (the channel's error when it is closed or the wait was cancelled) and
  // lets waiting senders into the room that frees.
  boost::asio::awaitable<std::tuple<boost::system::error_code, T>> receive() {
    auto result = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!std::get<0>(result)) taken(std::get<1>(result));
    co_return result;
  }

  // The next item if one is queued now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](boost::system::error_code ec, T item) {
      if (!ec) out = std::move(item);
    });
    if (out) taken(*out);
    return out;
  }

  // Ends the queue: items still queued are dropped, every waiting sender wakes and fails, and
  // later sends fail at once.
  void close() {
    std::deque<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting.swap(waiters_);
    }
    for (auto& w : waiting) w->wake.close();
    channel_.close();
    closed_wake_.close();
  }

  // Returns once the queue is closed (at once when it already is).
  boost::asio::awaitable<void> wait_closed() {
    (void)co_await closed_wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Senders waiting for room (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // Items queued and the bytes they count for.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, T i) : wake(ex, 0), item(std::move(i)) {}
    Wake wake;
    T item;
    bool queued = false;  // under the queue's mutex
  };

  // After a wait for room has ended: Queued when the waiter was let in, Closed when the queue
  // closed first; otherwise (its time ran out, or it was cancelled) the waiter leaves the line,
  // which may let in a smaller item behind it, and the result is Full.
  QueueSend settle(const std::shared_ptr<Waiter>& waiter) {
    std::vector<std::shared_ptr<Waiter>> admitted;
    QueueSend outcome = QueueSend::Full;
    {
      std::lock_guard lock(mutex_);
      if (waiter->queued) {
        outcome = QueueSend::Queued;
      } else if (closed_) {
        outcome = QueueSend::Closed;
      } else {
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it != waiters_.end()) waiters_.erase(it);
        admit_locked(admitted);
      }
    }
    for (auto& w : admitted) w->wake.close();
    return outcome;
  }

  // Under the mutex: queues `item` when there is room for it (it stays with the caller when
  // not).
  bool let_in(T& item) {
    const std::size_t size = Bytes{}(item);
    if (byte_limit_ != 0 && items_ != 0 && size > byte_limit_ - std::min(bytes_, byte_limit_)) {
      return false;
    }
    // A failed try_send leaves the item where it was.
    if (!channel_.try_send(boost::system::error_code{}, std::move(item))) return false;
    ++items_;
    bytes_ += size;
    return true;
  }

  void taken(const T& item) {
    std::vector<std::shared_ptr<Waiter>> admitted;
    {
      std::lock_guard lock(mutex_);
      if (items_ != 0) --items_;
      bytes_ -= std::min(bytes_, Bytes{}(item));
      admit_locked(admitted);
    }
    for (auto& w : admitted) w->wake.close();
  }

  // Under the mutex: lets waiting senders in, first come first, while there is room.
  void admit_locked(std::vector<std::shared_ptr<Waiter>>& admitted) {
    while (!closed_ && !waiters_.empty() && let_in(waiters_.front()->item)) {
      waiters_.front()->queued = true;
      admitted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  Wake closed_wake_;  // never sent on; closed with the queue
  const std::size_t byte_limit_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t items_ = 0;  // under the mutex
  std::size_t bytes_ = 0;  // under the mutex
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
