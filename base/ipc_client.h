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

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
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
// The largest payload a frame can carry to a reader: 4,194,303 bytes.
inline constexpr std::uint32_t MAX_PAYLOAD_SIZE = MAX_MESSAGE_SIZE - 1;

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

// The DEBUG record of a frame read: its type, size and rendering. A reader writes it for every
// frame unless its owner writes it instead.
void log_received(const IpcMessage& message);

namespace detail {
// The 5 header bytes of a frame with `payload_size` payload bytes.
std::array<unsigned char, 5> frame_header(pellis::vantor::IpcMessageType type,
                                          std::size_t payload_size);
// The length field's value (little-endian), unchecked.
std::uint32_t decode_length(const unsigned char* bytes);
// Decodes the length field and refuses 0 and anything above MAX_MESSAGE_SIZE (logging the
// oversized case).
base::Result<std::uint32_t> check_length(const std::array<unsigned char, 4>& bytes);
base::Result<pellis::vantor::IpcMessageType> check_type(unsigned char byte);
base::Error stream_error(const boost::system::error_code& ec, std::string_view context);
// A write that made no progress although bytes remained.
base::Error short_write_error();
// A payload too long for the length field.
base::Error unframeable_error(std::size_t payload_size);

// Stream sockets, whose descriptor the writer may try directly.
template <class T>
struct is_stream_socket : std::false_type {};
template <class Protocol, class Executor>
struct is_stream_socket<asio::basic_stream_socket<Protocol, Executor>> : std::true_type {};

// One send(2) that does not wait: the bytes it took (0 when the socket has no room now), or the
// error of the send.
base::Result<std::size_t> send_now(int fd, std::span<const asio::const_buffer, 2> buffers);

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
  std::size_t done = 0;
  if constexpr (detail::is_stream_socket<AsyncWriteStream>::value) {
    // A frame usually fits in the socket's send buffer: one direct system call saves a trip
    // through the executor per frame, the larger part of a small frame's cost. What did not
    // fit goes the asynchronous way below.
    if (stream.is_open()) {
      const std::array<asio::const_buffer, 2> both{asio::buffer(header),
                                                   asio::buffer(payload.data(), payload.size())};
      base::Result<std::size_t> sent = detail::send_now(stream.native_handle(), both);
      if (!sent) co_return std::move(sent).error();
      done = *sent;
    }
  }
  boost::system::error_code ec;
  while (done < total) {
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

// Reads frames from one stream. With a buffer (the default), each read asks for as many bytes
// as the buffer has room for, so one system call can bring many small frames, which are then
// cut from the buffer without reading again; bytes beyond the frame returned stay buffered for
// the next call, so the stream must be read through this reader alone from then on. A payload
// larger than the buffer is read straight into the message. With `buffer_size` 0, each read
// asks for exactly the bytes the current frame still lacks, and the stream is left at the start
// of the next frame.
//
// The length and the type are checked before any payload memory is taken, so a hostile length
// costs at most a log line. Errors, in order: "Failed to read message length", "Received
// zero-length message", "Message too large: {} bytes (max: {})", "Failed to read message
// type", "Unknown message type: {}", "Failed to read message payload". After an error the
// stream is out of step and the reader is done with.
template <class AsyncReadStream>
class FrameReader {
 public:
  static constexpr std::size_t DEFAULT_BUFFER_SIZE = 16384;

  // `logged` false: the owner writes the record of each frame read itself (log_received).
  explicit FrameReader(AsyncReadStream& stream, std::size_t buffer_size = DEFAULT_BUFFER_SIZE,
                       bool logged = true)
      : stream_(stream),
        logged_(logged),
        read_ahead_(buffer_size > 0),
        capacity_(std::max(buffer_size, HEADER_SIZE)),
        buffer_(capacity_ > HEADER_SIZE ? std::make_unique<unsigned char[]>(capacity_)
                                        : nullptr) {}

  asio::awaitable<base::Result<IpcMessage>> read_message() {
    boost::system::error_code ec;
    if (buffered() < 4) {
      ec = co_await fill(4);
      if (ec) co_return detail::stream_error(ec, "Failed to read message length");
    }
    std::array<unsigned char, 4> length_bytes{};
    std::memcpy(length_bytes.data(), data() + begin_, length_bytes.size());
    begin_ += length_bytes.size();
    base::Result<std::uint32_t> length = detail::check_length(length_bytes);
    if (!length) co_return std::move(length).error();

    if (buffered() < 1) {
      ec = co_await fill(1);
      if (ec) co_return detail::stream_error(ec, "Failed to read message type");
    }
    base::Result<pellis::vantor::IpcMessageType> type = detail::check_type(data()[begin_]);
    begin_ += 1;
    if (!type) co_return std::move(type).error();

    IpcMessage message{*type, std::string(*length - 1, '\0')};
    const std::size_t from_buffer = std::min(buffered(), message.payload.size());
    std::memcpy(message.payload.data(), data() + begin_, from_buffer);
    begin_ += from_buffer;
    const std::size_t missing = message.payload.size() - from_buffer;
    if (missing > 0 && read_ahead_ && missing <= capacity_) {
      // Through the buffer: the same read may bring the frames that follow.
      ec = co_await fill(missing);
      if (ec) co_return detail::stream_error(ec, "Failed to read message payload");
      std::memcpy(message.payload.data() + from_buffer, data() + begin_, missing);
      begin_ += missing;
    } else if (missing > 0) {
      ec = co_await detail::read_exactly(
          stream_, asio::buffer(message.payload.data() + from_buffer, missing));
      if (ec) co_return detail::stream_error(ec, "Failed to read message payload");
    }
    if (logged_) log_received(message);
    co_return message;
  }

  // Bytes read from the stream that no returned frame has used yet.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  // Room for a length and a type byte, the most an unbuffered reader holds.
  static constexpr std::size_t HEADER_SIZE = 5;

  unsigned char* data() { return buffer_ ? buffer_.get() : header_.data(); }

  // Reads until at least `need` (at most the capacity) bytes are buffered, or returns the error
  // that stopped it (an end of stream included; a read that brings nothing is one).
  asio::awaitable<boost::system::error_code> fill(std::size_t need) {
    if (begin_ + need > capacity_) {
      std::memmove(data(), data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    boost::system::error_code ec;
    while (buffered() < need) {
      const std::size_t wanted = read_ahead_ ? capacity_ - end_ : need - buffered();
      const std::size_t n = co_await stream_.async_read_some(
          asio::buffer(data() + end_, wanted), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      if (n == 0) co_return asio::error::eof;
      end_ += n;
    }
    co_return ec;
  }

  AsyncReadStream& stream_;
  bool logged_;
  bool read_ahead_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;  // null without read-ahead: header_ serves
  std::array<unsigned char, HEADER_SIZE> header_{};
  std::size_t begin_ = 0;  // the unused bytes are [begin_, end_)
  std::size_t end_ = 0;
};

// Reads one frame, and not a byte more (see FrameReader, whose checks and errors apply).
template <class AsyncReadStream>
asio::awaitable<base::Result<IpcMessage>> read_message(AsyncReadStream& stream) {
  FrameReader<AsyncReadStream> reader(stream, 0);
  co_return co_await reader.read_message();
}

// The reader task of one connection: reads frames through a FrameReader and sends each on
// `channel`, waiting while it is full. Ends silently on the first read error (after queueing the end-of-stream item
// described at IpcChannel) or when the channel has been closed by the handler (the frame in
// hand is dropped). Ending releases its share of the stream.
template <class AsyncReadStream>
asio::awaitable<void> read_ipc_frames(std::shared_ptr<AsyncReadStream> stream,
                                      std::shared_ptr<IpcChannel> channel) {
  boost::system::error_code ec;
  {
    FrameReader<AsyncReadStream> reader(*stream);
    for (;;) {
      base::Result<IpcMessage> message = co_await reader.read_message();
      if (!message) break;
      co_await channel->async_send(boost::system::error_code{}, std::move(*message),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the handler has gone
    }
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
