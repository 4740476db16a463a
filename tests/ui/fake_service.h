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
#include "tests/base/ipc_test_util.h"

namespace ui_test {


// The service's end: a listener on the user-interface socket and one connection at a time.
class FakeService {
  using IpcMessageType = pellis::vantor::IpcMessageType;

 public:
  FakeService() {
    base::Result<ipc_client::IpcListener> listener = ipc_client::create_ipc_listener(
        io_.get_executor(), paths::ipc_socket_path(paths::UI_ENDPOINT_ID), true);
    if (!listener) throw std::runtime_error(listener.error().chain());
    listener_.emplace(std::move(*listener));
  }

  void accept() {
    base::Result<ipc_client::IpcSocket> socket = foundation_test::run(io_, listener_->accept());
    if (!socket) throw std::runtime_error(socket.error().chain());
    socket_.emplace(std::move(*socket));
  }
  ipc_client::IpcMessage read() {
    base::Result<ipc_client::IpcMessage> m = foundation_test::run(io_, ipc_client::read_message(*socket_));
    if (!m) throw std::runtime_error(m.error().chain());
    return std::move(*m);
  }
  void write(IpcMessageType type, const std::string& payload) {
    base::Status s = foundation_test::run(io_, ipc_client::write_message(*socket_, type, payload));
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
