/*
 * Builds and checks the five header bytes of a frame and makes the errors that the stream
 * templates return. On the way out, write_message takes its header from frame_header and tries
 * send_now on an open stream socket before any asynchronous write. On the way in, FrameReader
 * passes the bytes through check_length, then check_type, and only then allocates the payload. No
 * state is kept between calls.
 */
#include "base/ipc_client.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ipc_describe.h"
#include "logger/logger.h"
#include "proto/names.h"

namespace ipc_client {

std::optional<pellis::vantor::IpcMessageType> is_valid_message_type(std::uint8_t type) {
  // Bits 0 to 9 and 21 to 30.
  constexpr std::uint32_t VALID_TYPES = 0x3FFu | (0x3FFu << 21);
  // The range test must come first, since shifting a 32-bit value by 32 or more is undefined. Type
  // 12 passes it but finds its bit clear, so it yields nothing.
  if (type >= 31 || ((VALID_TYPES >> type) & 1u) == 0) return std::nullopt;
  return static_cast<pellis::vantor::IpcMessageType>(type);
}

void log_received(const IpcMessage& message) {
  const int type = static_cast<int>(message.message_type);
  QLOG_DEBUG("[IPC] Received message: type={} ({}), payload_size={} bytes:\n{}",
             proto::ipc_message_type_name(type), type, message.payload.size(),
             logger::rendering(describe_ipc_message(type, message.payload)));
}

namespace detail {

std::array<unsigned char, 5> frame_header(pellis::vantor::IpcMessageType type,
                                          std::size_t payload_size) {
  // write_message refuses payloads whose length does not fit.
  const auto length = static_cast<std::uint32_t>(payload_size + 1);
  // Lowest byte first, whatever the host's byte order: 299 payload bytes give length 300 (0x12C),
  // sent as 2C 01 00 00 and then the type.
  return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(type)};
}

std::uint32_t decode_length(const unsigned char* bytes) {
  // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would not
  // fit once shifted by 24.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

base::Result<std::uint32_t> check_length(const std::array<unsigned char, 4>& bytes) {
  const std::uint32_t length = decode_length(bytes.data());
  if (length == 0) return base::Error("Received zero-length message");
  if (length > MAX_MESSAGE_SIZE) {
    QLOG_ERROR("Message too large - claimed size: {} bytes (max: {}), first 4 bytes (length): {}",
               length, MAX_MESSAGE_SIZE, bytes);
    return base::Error(
        fmt::format("Message too large: {} bytes (max: {})", length, MAX_MESSAGE_SIZE));
  }
  return length;
}

base::Result<pellis::vantor::IpcMessageType> check_type(unsigned char byte) {
  std::optional<pellis::vantor::IpcMessageType> type = is_valid_message_type(byte);
  if (!type) return base::Error(fmt::format("Unknown message type: {}", byte));
  return *type;
}


base::Error stream_error(const boost::system::error_code& ec, std::string_view context) {
  return base::Error(ec.message()).context(std::string(context));
}

base::Error unframeable_error(std::size_t payload_size) {
  return base::Error(fmt::format("Payload of {} bytes does not fit in a frame", payload_size))
      .context("Failed to write message");
}

base::Result<std::size_t> send_now(int fd, std::span<const asio::const_buffer, 2> buffers) {
  std::array<iovec, 2> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].iov_base = const_cast<void*>(buffers[i].data());
    parts[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  for (;;) {
    // MSG_DONTWAIT keeps the executor's thread from blocking even on a blocking descriptor, and
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. The count may
    // fall short of the whole frame; write_message continues from there.
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Not a failure: with 0 bytes done, write_message sends the whole frame asynchronously.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return stream_error(boost::system::error_code(errno, boost::system::system_category()),
                        "Failed to write message");
  }
}

base::Error short_write_error() {
  return base::Error("write accepted no bytes").context("Failed to write message");
}

}  // namespace detail
}  // namespace ipc_client
