// One connection of a server, as one object: it owns the socket, the queue of frames read from
// the peer (filled by its reader task), the queue of frames to write (drained by its writer
// task) and its server's live-count token. One call, `stop()`, ends all of it.
//
// The servers use it like this:
//
//   auto connection = svc::Connection::start(std::move(socket), server_live_count);
//   for (;;) {
//     auto [ec, frame] = co_await connection->incoming().async_receive(as_tuple(use_awaitable));
//     if (ec) break;                       // the peer has gone (or stop() was called)
//     ... handle(frame), answering with connection->try_send(reply) ...
//   }
//   connection->stop();
//
// - The reader (ipc_client::read_ipc_frames) queues every frame it reads and then one item with
//   `channel_closed` when the stream ends, so the handler loses nothing that arrived.
// - The writer writes queued frames in order; a write error stops the connection.
// - `stop()` may be called from any thread, any number of times: it closes both queues (what is
//   still queued is dropped) and the socket (on the connection's strand, where every socket operation runs); the reader and the
//   writer end at their next step. Nobody awaits them: shutdown does not wait for connections.
// - The live count counts the connection from `start` until the last of its tasks and holders
//   has let go of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ipc_client.h"
#include "service/live_count.h"

namespace svc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = ipc_client::IpcSocket;
  using Queue = ipc_client::IpcChannel;

  // Every connection queue holds this many frames unless told otherwise.
  static constexpr std::size_t DEFAULT_CAPACITY = 100;

  // Takes the accepted socket and starts the reader and the writer.
  static std::shared_ptr<Connection> start(Socket socket, const LiveCount& live,
                                           std::size_t capacity = DEFAULT_CAPACITY) {
    std::shared_ptr<Connection> c(new Connection(std::move(socket), live, capacity));
    namespace asio = boost::asio;
    asio::co_spawn(c->strand_, ipc_client::read_ipc_frames(c->socket_, c->incoming_),
                   asio::detached);
    asio::co_spawn(c->strand_, write_loop(c), asio::detached);
    return c;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The frames read from the peer, in order, then one `channel_closed` item.
  Queue& incoming() { return *incoming_; }

  // Queues a frame for the writer without waiting; false when the queue is full or stopped.
  bool try_send(ipc_client::IpcMessage message) {
    return outgoing_->try_send(boost::system::error_code{}, std::move(message));
  }

  // Ends the connection (see above). Safe from any thread, any number of times.
  void stop() {
    if (stopped_.exchange(true)) return;
    outgoing_->close();
    incoming_->close();  // a reader waiting for room ends too
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_->shutdown(Socket::shutdown_both, ignored);
      self->socket_->close(ignored);
    });
  }

  [[nodiscard]] bool stopped() const { return stopped_.load(); }

 private:
  Connection(Socket socket, const LiveCount& live, std::size_t capacity)
      : strand_(boost::asio::make_strand(socket.get_executor())),
        socket_(std::make_shared<Socket>(std::move(socket))),
        incoming_(std::make_shared<Queue>(strand_, capacity)),
        outgoing_(std::make_shared<Queue>(strand_, capacity)),
        token_(live.enter()) {}

  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, message] = co_await self->outgoing_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      base::Status written =
          co_await ipc_client::write_message(*self->socket_, message.message_type, message.payload);
      if (!written) break;
    }
    self->stop();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<Queue> incoming_;
  std::shared_ptr<Queue> outgoing_;
  LiveCount::Token token_;
  std::atomic<bool> stopped_{false};
};

}  // namespace svc
