// The service's end of the user-interface socket for the desktop program's tests: a listener on
// the real socket path (below /Library: only under the isolated root) speaking the real frames,
// one connection at a time, driven from the test's thread.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <google/protobuf/message.h>

#include "base/ipc_client.h"
#include "base/paths.h"

namespace ui_test {

namespace fake_service_detail {
namespace asio = boost::asio;
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one task of the fake service to its end on the service's own context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, store_result(std::move(task), &result),
                 [&failure](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run_for(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("fake service task did not finish in time");
  return std::move(*result);
}

}  // namespace fake_service_detail

// The service's end: a listener on the user-interface socket and one connection at a time.
class FakeService {
  using IpcMessageType = pellis::vantor::IpcMessageType;
  template <class T>
  static T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    return fake_service_detail::run(io, std::move(task));
  }

 public:
  FakeService() {
    base::Result<ipc_client::IpcListener> listener = ipc_client::create_ipc_listener(
        io_.get_executor(), paths::ipc_socket_path(paths::UI_ENDPOINT_ID), true);
    if (!listener) throw std::runtime_error(listener.error().chain());
    listener_.emplace(std::move(*listener));
  }

  void accept() {
    base::Result<ipc_client::IpcSocket> socket = run(io_, listener_->accept());
    if (!socket) throw std::runtime_error(socket.error().chain());
    socket_.emplace(std::move(*socket));
  }
  ipc_client::IpcMessage read() {
    base::Result<ipc_client::IpcMessage> m = run(io_, ipc_client::read_message(*socket_));
    if (!m) throw std::runtime_error(m.error().chain());
    return std::move(*m);
  }
  void write(IpcMessageType type, const std::string& payload) {
    base::Status s = run(io_, ipc_client::write_message(*socket_, type, payload));
    if (!s) throw std::runtime_error(s.error().chain());
  }
  void write(IpcMessageType type, const google::protobuf::Message& message) {
    write(type, message.SerializeAsString());
  }
  void close_connection() { socket_.reset(); }

 private:
  boost::asio::io_context io_;
  std::optional<ipc_client::IpcListener> listener_;
  std::optional<ipc_client::IpcSocket> socket_;
};


}  // namespace ui_test
