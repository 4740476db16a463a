// Runs a blocking function on a blocking pool from a coroutine, so no worker thread waits for it.
//
//   auto fn = [path] { return open(path); };
//   base::Result<Db> db = co_await base::run_blocking(blocking_pool, std::move(fn));
//
// Name the function object first, as above: g++ 12 destroys some temporaries of a co_await
// expression twice, and a capturing lambda written inside it is one of them.
//
// The function is moved into a coroutine frame of its own (named coroutine, parameters by
// value): g++ 12 destroys a capturing coroutine lambda written as a temporary inside co_await
// twice. An exception thrown by the function is rethrown to the awaiting coroutine.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace detail {

// co_spawn wants a default-constructible result: the optional carries any T.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> call_on_pool(F fn) {
  co_return std::optional<R>(fn());
}

template <class F>
boost::asio::awaitable<void> call_void_on_pool(F fn) {
  fn();
  co_return;
}

}  // namespace detail

template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F fn) {
  using Fn = std::decay_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(pool, detail::call_void_on_pool<Fn>(std::move(fn)),
                                   boost::asio::use_awaitable);
  } else {
    std::optional<R> r = co_await boost::asio::co_spawn(
        pool, detail::call_on_pool<Fn>(std::move(fn)), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace base
