// A bounded queue for many senders and one receiver whose close ends every wait.
//
// A bare concurrent_channel (Boost 1.81) does not wake a sender that waits for room when the
// channel is closed: that sender waits for ever. Here a sender that finds the queue full waits
// on a wake-up of its own instead of on the channel; each message the receiver takes lets the
// longest-waiting sender in (in arrival order), and `close` wakes every sender still waiting,
// whose send then reports failure. Senders never wait on the channel itself, so closing it never
// meets a waiting send.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

template <class T>
class ClosableQueue {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  ClosableQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : channel_(ex, capacity) {}
  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // Queues `item`, waiting while the queue is full. True once it is queued; false when the
  // queue was closed first (the item is dropped).
  boost::asio::awaitable<bool> send(T item) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      // Behind earlier waiters, never ahead of them.
      if (waiters_.empty() && channel_.try_send(boost::system::error_code{}, std::move(item))) {
        co_return true;
      }
      waiter = std::make_shared<Waiter>(ex, std::move(item));
      waiters_.push_back(waiter);
    }
    // Woken when let in or when the queue closes (a wake that came first returns at once).
    co_await waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    co_return waiter->queued;
  }

  // Takes the next item (the channel's error when it is closed or the wait was cancelled) and
  // lets waiting senders into the room that frees.
  boost::asio::awaitable<std::tuple<boost::system::error_code, T>> receive() {
    auto result = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    admit_waiters();
    co_return result;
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
  }

  // Senders waiting for room (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, T i) : wake(ex, 0), item(std::move(i)) {}
    Wake wake;
    T item;
    bool queued = false;  // under the queue's mutex
  };

  void admit_waiters() {
    std::vector<std::shared_ptr<Waiter>> admitted;
    {
      std::lock_guard lock(mutex_);
      while (!closed_ && !waiters_.empty() &&
             channel_.try_send(boost::system::error_code{}, std::move(waiters_.front()->item))) {
        waiters_.front()->queued = true;
        admitted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
    for (auto& w : admitted) w->wake.close();
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
