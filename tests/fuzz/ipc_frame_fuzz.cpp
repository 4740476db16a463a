// libFuzzer target: the frame reader followed by the debug rendering of what it read.
//
// Input: the first byte's low six bits pick how many bytes the stream hands out per read (1 to
// 64, so frame fields arrive split at every position), its top two bits the reader: none
// (`ipc_client::read_message`, exact reads) or a `ipc_client::FrameReader` with a buffer of 8
// bytes, 64 bytes or the default size; the rest is the byte stream. The reader runs on an
// in-memory Asio stream until it fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/ipc_client.h"
#include "base/ipc_describe.h"

namespace {

namespace asio = boost::asio;

// An Asio read stream over a fixed byte range that returns at most `chunk` bytes per read and
// an end of stream after the last byte.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, std::string_view data, std::size_t chunk)
      : executor_(std::move(executor)), data_(data), chunk_(chunk) {}

  executor_type get_executor() { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& target) {
          std::string_view available = data_.substr(0, chunk_);
          std::size_t n = asio::buffer_copy(target, asio::buffer(available.data(), available.size()));
          data_.remove_prefix(n);
          boost::system::error_code ec;
          if (n == 0 && asio::buffer_size(target) > 0) ec = asio::error::eof;
          auto ex = asio::get_associated_executor(handler, executor_);
          asio::post(ex, [handler = std::move(handler), ec, n]() mutable {
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::string_view data_;
  std::size_t chunk_;
};

asio::awaitable<void> read_all(MemoryStream& stream, std::size_t buffer_size) {
  ipc_client::FrameReader<MemoryStream> reader(stream, buffer_size);
  for (;;) {
    base::Result<ipc_client::IpcMessage> message = buffer_size == 0
                                                      ? co_await ipc_client::read_message(stream)
                                                      : co_await reader.read_message();
    if (!message) co_return;
    const int type = static_cast<int>(message->message_type);
    // What the reader lets through must satisfy its own checks.
    if (!ipc_client::is_valid_message_type(static_cast<std::uint8_t>(type)) ||
        message->payload.size() >= ipc_client::MAX_MESSAGE_SIZE) {
      std::abort();
    }
    std::string rendered = ipc_client::describe_ipc_message(type, message->payload);
    if (rendered.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 64 + 1;
  constexpr std::size_t BUFFER_SIZES[] = {0, 8, 64,
                                          ipc_client::FrameReader<MemoryStream>::DEFAULT_BUFFER_SIZE};
  const std::size_t buffer_size = BUFFER_SIZES[data[0] >> 6];
  asio::io_context io;
  MemoryStream stream(io.get_executor(),
                      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  asio::co_spawn(io, read_all(stream, buffer_size), asio::detached);
  io.run();
  return 0;
}
