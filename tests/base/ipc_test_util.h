// Small helpers for tests that drive coroutines over real Unix sockets and check socket files.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/ipc_client.h"

namespace foundation_test {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs the context until `task` (and whatever else was spawned on it) is done, and returns the
// task's result. (co_spawn with a completion token needs a default-constructible result, which
// base::Result is not.)
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, store_result(std::move(task), &result),
                 [&failure](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run_for(std::chrono::seconds(20));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

inline std::pair<ipc_client::IpcSocket, ipc_client::IpcSocket> socket_pair(asio::io_context& io) {
  ipc_client::IpcSocket a(io);
  ipc_client::IpcSocket b(io);
  asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

// The permission bits of a file or folder.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace foundation_test
