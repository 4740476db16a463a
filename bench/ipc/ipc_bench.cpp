// Frame codec throughput over a Unix stream socket pair, each figure against the limit: plain
// write(2)/read(2) of exactly the same bytes on the same kind of socket, in the same run.
//
//   ipc_bench [small_frames] [large_frames]
//
// Writer and reader run on threads of their own (the codec: one io_context per side). Every
// figure is the best of five rounds. The reader logs a DEBUG record with a JSON rendering of
// each frame; the main figures run with the log level at INFO (the record is skipped), and a
// short extra run shows the cost at DEBUG.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/ipc_client.h"
#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t SMALL_PAYLOAD = 64;
constexpr std::size_t LARGE_PAYLOAD = ipc_client::MAX_MESSAGE_SIZE - 1;  // a 4 MiB frame
constexpr int ROUNDS = 5;

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::pair<int, int> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
  return {fds[0], fds[1]};
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) fail("read");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The limit: each frame's bytes written with one write call and read back whole.
double plain_seconds(std::size_t payload_size, std::size_t frames) {
  auto [a, b] = socket_pair();
  std::string frame(5 + payload_size, 'p');
  const auto length = static_cast<std::uint32_t>(payload_size + 1);
  frame[0] = static_cast<char>(length);
  frame[1] = static_cast<char>(length >> 8);
  frame[2] = static_cast<char>(length >> 16);
  frame[3] = static_cast<char>(length >> 24);
  frame[4] = 21;
  const auto start = Clock::now();
  std::thread writer([&, fd = a] {
    for (std::size_t i = 0; i < frames; ++i) write_all(fd, frame.data(), frame.size());
  });
  std::string in(frame.size(), '\0');
  for (std::size_t i = 0; i < frames; ++i) read_all(b, in.data(), in.size());
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(a);
  ::close(b);
  return seconds;
}

asio::awaitable<void> codec_writer(ipc_client::IpcSocket& socket, std::size_t payload_size,
                                   std::size_t frames) {
  const std::string payload(payload_size, 'p');
  for (std::size_t i = 0; i < frames; ++i) {
    base::Status s = co_await ipc_client::write_message(
        socket, pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, payload);
    if (!s) fail("write_message");
  }
}

// Reads the way a connection's reader task does: through a FrameReader's buffer.
asio::awaitable<void> codec_reader(ipc_client::IpcSocket& socket, std::size_t payload_size,
                                   std::size_t frames) {
  ipc_client::FrameReader<ipc_client::IpcSocket> reader(socket);
  for (std::size_t i = 0; i < frames; ++i) {
    base::Result<ipc_client::IpcMessage> m = co_await reader.read_message();
    if (!m || m->payload.size() != payload_size) fail("read_message");
  }
}

double codec_seconds(std::size_t payload_size, std::size_t frames) {
  auto [a, b] = socket_pair();
  asio::io_context write_io;
  asio::io_context read_io;
  ipc_client::IpcSocket writer(write_io, asio::local::stream_protocol(), a);
  ipc_client::IpcSocket reader(read_io, asio::local::stream_protocol(), b);
  const auto start = Clock::now();
  asio::co_spawn(write_io, codec_writer(writer, payload_size, frames), asio::detached);
  asio::co_spawn(read_io, codec_reader(reader, payload_size, frames), asio::detached);
  std::thread write_thread([&] { write_io.run(); });
  read_io.run();
  write_thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double best_of(F f) {
  double best = 1e300;
  for (int i = 0; i < ROUNDS; ++i) best = std::min(best, f());
  return best;
}

void report(const char* name, std::size_t payload_size, std::size_t frames, int rounds_note) {
  const double plain = best_of([&] { return plain_seconds(payload_size, frames); });
  const double codec = best_of([&] { return codec_seconds(payload_size, frames); });
  const double bytes = static_cast<double>(frames) * static_cast<double>(payload_size + 5);
  std::printf("%-28s plain %12.0f frames/s %9.1f MB/s | codec %12.0f frames/s %9.1f MB/s | "
              "codec/plain %.3f\n",
              name, frames / plain, bytes / plain / 1e6, frames / codec, bytes / codec / 1e6,
              plain / codec);
  (void)rounds_note;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small_frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t large_frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;

  // The log goes to a file in a temporary folder; the level decides whether the reader renders
  // every frame for its DEBUG record.
  const fixtures::TempDir folder("quenlow-bench");
  if (!logger::init((folder / "bench.log").string(), 1, 64 << 20, logger::Level::Info)) {
    fail("logger");
  }

  std::printf("level INFO (reader's DEBUG record skipped), best of %d rounds\n", ROUNDS);
  report("small frames (64 B payload)", SMALL_PAYLOAD, small_frames, ROUNDS);
  report("large frames (4 MiB)", LARGE_PAYLOAD, large_frames, ROUNDS);

  logger::reload_level(logger::Level::Debug);
  std::printf("level DEBUG (every frame rendered as JSON for the log)\n");
  report("small frames (64 B payload)", SMALL_PAYLOAD, std::min<std::size_t>(small_frames, 20000),
         ROUNDS);
  report("large frames (4 MiB)", LARGE_PAYLOAD, std::min<std::size_t>(large_frames, 10), ROUNDS);
  return 0;
}
