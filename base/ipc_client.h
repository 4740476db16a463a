// Local IPC between the programs: socket endpoints and length-prefixed frames.
//
// Frame: a 32-bit little-endian length N counting the type byte and the payload (1 to 4 MiB),
// one message-type byte, then N - 1 bytes of protocol-buffer payload. Frames follow each other
// directly; a reader that fails abandons the stream, since the next frame cannot be found.
//
// One connection has exactly one reader and one writer, so frames never interleave. The reader
// and the writer of a connection may run at the same time; spawn both on the same strand (the
// socket's operations are initiated from one thread at a time then).
//
// The frame functions are templates so that they work on any Asio stream (sockets, buffered
// wrappers, in-memory streams in tests); the checks and log lines they share live in the .cpp.
//
// g++ 12 corrupts an aggregate temporary built inside a co_await expression (IpcMessage{...}:
// its string's small buffer is later freed as if it were heap memory). Build the IpcMessage in
// a named local before `co_await channel->async_send(...)`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/paths.h"
#include "pellis/vantor/ipc_msgs.pb.h"

namespace ipc_client {

namespace asio = boost::asio;

using paths::EVENT_ENDPOINT_ID;
using paths::UI_ENDPOINT_ID;
using paths::VANTOR_ENDPOINT_ID;

// Largest frame length a reader accepts: the type byte plus 4,194,303 payload bytes.
inline constexpr std::uint32_t MAX_MESSAGE_SIZE = 4194304;

// One decoded frame, or one frame queued for a connection's writer.
struct IpcMessage {
  pellis::vantor::IpcMessageType message_type = pellis::vantor::IPC_MESSAGE_TYPE_UNKNOWN;
  std::string payload;
};

using IpcSocket = asio::local::stream_protocol::socket;

// The bounded queue from a connection's reader to its handler. The reader ends the stream with
// one item carrying `asio::experimental::error::channel_closed` (the code a closed channel gives
// its receivers), after every frame it read, so the handler loses nothing buffered.
using IpcChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, IpcMessage)>;

// The type for a valid type byte (0 to 9 and 21 to 30), nothing otherwise.
std::optional<pellis::vantor::IpcMessageType> is_valid_message_type(std::uint8_t type);

namespace detail {
// The 5 header bytes of a frame with `payload_size` payload bytes.
std::array<unsigned char, 5> frame_header(pellis::vantor::IpcMessageType type,
                                          std::size_t payload_size);
// Decodes the length field and refuses 0 and anything above MAX_MESSAGE_SIZE (logging the
// oversized case).
base::Result<std::uint32_t> check_length(const std::array<unsigned char, 4>& bytes);
base::Result<pellis::vantor::IpcMessageType> check_type(unsigned char byte);
// The DEBUG record of every frame read.
void log_received(const IpcMessage& message);
base::Error stream_error(const boost::system::error_code& ec, std::string_view context);
// A write that made no progress although bytes remained.
base::Error short_write_error();
// A payload too long for the length field.
base::Error unframeable_error(std::size_t payload_size);

// Fills `buffer` completely, or returns the error that stopped it (an end of stream included).
// Each read asks for everything still missing: asio::async_read would cut reads into 64 KiB
// pieces, several times the system calls of a plain read loop for large frames.
template <class AsyncReadStream>
asio::awaitable<boost::system::error_code> read_exactly(AsyncReadStream& stream,
                                                        asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  while (buffer.size() > 0) {
    const std::size_t n =
        co_await stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::eof;  // a stream that makes no progress has ended
    buffer += n;
  }
  co_return ec;
}
}  // namespace detail

// Writes one frame: header and payload in a single gathered write (partial writes are
// continued; one that accepts no bytes is an error). Errors carry the context "Failed to write
// message". Apart from what the 32-bit length can express, no size limit is enforced here: a
// frame longer than readers accept is refused at the receiving end.
template <class AsyncWriteStream>
asio::awaitable<base::Status> write_message(AsyncWriteStream& stream,
                                            pellis::vantor::IpcMessageType type,
                                            std::string_view payload) {
  // A length that does not fit the 32-bit field would wrap and desynchronise the stream.
  if (payload.size() >= 0xFFFFFFFFu) co_return detail::unframeable_error(payload.size());
  const std::array<unsigned char, 5> header = detail::frame_header(type, payload.size());
  const std::size_t total = header.size() + payload.size();
  boost::system::error_code ec;
  for (std::size_t done = 0; done < total;) {
    // Header and payload go out together (one writev); after a partial write, what is left.
    const std::array<asio::const_buffer, 2> rest =
        done < header.size()
            ? std::array<asio::const_buffer, 2>{asio::buffer(header) + done,
                                                asio::buffer(payload.data(), payload.size())}
            : std::array<asio::const_buffer, 2>{
                  asio::const_buffer(),
                  asio::buffer(payload.data(), payload.size()) + (done - header.size())};
    const std::size_t written =
        co_await stream.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return detail::stream_error(ec, "Failed to write message");
    if (written == 0) co_return detail::short_write_error();
    done += written;
  }
  co_return base::Status{};
}

// Reads one frame. The length and the type are checked before any payload memory is taken,
// so a hostile length costs at most a log line. Errors, in order: "Failed to read message
// length", "Received zero-length message", "Message too large: {} bytes (max: {})",
// "Failed to read message type", "Unknown message type: {}", "Failed to read message payload".
template <class AsyncReadStream>
asio::awaitable<base::Result<IpcMessage>> read_message(AsyncReadStream& stream) {
  boost::system::error_code ec;
  std::array<unsigned char, 4> length_bytes{};
  ec = co_await detail::read_exactly(stream, asio::buffer(length_bytes));
  if (ec) co_return detail::stream_error(ec, "Failed to read message length");
  CO_ASSIGN_OR_RETURN(const std::uint32_t length, detail::check_length(length_bytes));

  std::array<unsigned char, 1> type_byte{};
  ec = co_await detail::read_exactly(stream, asio::buffer(type_byte));
  if (ec) co_return detail::stream_error(ec, "Failed to read message type");
  CO_ASSIGN_OR_RETURN(const pellis::vantor::IpcMessageType type, detail::check_type(type_byte[0]));

  IpcMessage message{type, std::string(length - 1, '\0')};
  ec = co_await detail::read_exactly(stream, asio::buffer(message.payload));
  if (ec) co_return detail::stream_error(ec, "Failed to read message payload");
  detail::log_received(message);
  co_return message;
}

// The reader task of one connection: reads frames and sends each on `channel`, waiting while
// it is full. Ends silently on the first read error (after queueing the end-of-stream item
// described at IpcChannel) or when the channel has been closed by the handler (the frame in
// hand is dropped). Ending releases its share of the stream.
template <class AsyncReadStream>
asio::awaitable<void> read_ipc_frames(std::shared_ptr<AsyncReadStream> stream,
                                      std::shared_ptr<IpcChannel> channel) {
  boost::system::error_code ec;
  for (;;) {
    base::Result<IpcMessage> message = co_await read_message(*stream);
    if (!message) break;
    co_await channel->async_send(boost::system::error_code{}, std::move(*message),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the handler has gone
  }
  stream.reset();
  // A close() would drop frames still buffered in the channel; an end marker keeps them. (A
  // named value: see the note on g++ 12 at the top.)
  IpcMessage end_marker;
  co_await channel->async_send(asio::experimental::error::channel_closed, std::move(end_marker),
                               asio::redirect_error(asio::use_awaitable, ec));
}

// Listens on a Unix socket file; the file is removed again when the listener goes away.
class IpcListener {
 public:
  IpcListener(asio::local::stream_protocol::acceptor acceptor, std::string path);
  IpcListener(IpcListener&& other) noexcept;
  IpcListener& operator=(IpcListener&& other) noexcept;
  IpcListener(const IpcListener&) = delete;
  IpcListener& operator=(const IpcListener&) = delete;
  ~IpcListener();

  // The next accepted connection, or the error of the accept. The socket runs on the
  // listener's executor, or on `executor` (e.g. a strand of its own for the connection).
  asio::awaitable<base::Result<IpcSocket>> accept();
  asio::awaitable<base::Result<IpcSocket>> accept(asio::any_io_executor executor);

  asio::local::stream_protocol::acceptor& acceptor() { return *acceptor_; }
  const std::string& path() const { return path_; }

 private:
  void release();

  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::string path_;
};

// Clears any stale file at `path`, binds and listens there, and sets the file's mode to 0666
// (`world_accessible`) or 0600. Errors carry "Failed to create incoming connection stream".
base::Result<IpcListener> create_ipc_listener(const asio::any_io_executor& executor,
                                              const std::string& path, bool world_accessible);

// Accepts the socket file only when root owns it or the owner of its folder does; anything
// else may be another user impersonating the service.
base::Status check_socket_owner(const std::string& path);

// `check_socket_owner`, then connects on the calling coroutine's executor. A connect failure
// carries "Failed to connect to IPC service".
asio::awaitable<base::Result<IpcSocket>> connect(std::string path);

}  // namespace ipc_client
