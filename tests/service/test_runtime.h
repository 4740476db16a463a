// A small runtime for in-process tests of service code: worker threads for the coroutines and a
// separate blocking pool, like the service's own runtime.
#pragma once

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

namespace asio = boost::asio;

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> inner) {
  co_return co_await std::move(inner);
}

inline asio::awaitable<bool> wrap_void(asio::awaitable<void> inner) {
  co_await std::move(inner);
  co_return true;
}

class TestRuntime {
 public:
  explicit TestRuntime(int workers = 2, int blocking = 4)
      : guard_(asio::make_work_guard(ioc_)), blocking_(static_cast<std::size_t>(blocking)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestRuntime() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  asio::any_io_executor executor() { return ioc_.get_executor(); }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Runs a coroutine to completion on the workers and returns its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(ioc_, wrap_optional(std::move(task)), asio::use_future);
    return std::move(*f.get());
  }
  void run(asio::awaitable<void> task) {
    auto f = asio::co_spawn(ioc_, wrap_void(std::move(task)), asio::use_future);
    f.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
