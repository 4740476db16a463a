// Frames over real Unix socket pairs.
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/ipc_client.h"
#include "ipc_test_util.h"

namespace {

namespace asio = boost::asio;
using foundation_test::run;
using foundation_test::socket_pair;
using ipc_client::IpcMessage;
using ipc_client::IpcSocket;
using pellis::vantor::IpcMessageType;

// Puts the low byte first, since each cast keeps just the lowest eight bits: 5 becomes 05 00 00
// 00.
std::string le32(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
          static_cast<char>(n >> 24)};
}

// The length is passed apart from the payload so that a test can make the two disagree. It counts
// the type byte, so a well-formed frame needs payload.size() + 1: "abc" goes with 4.
std::string frame(std::uint32_t length, int type, const std::string& payload) {
  return le32(length) + static_cast<char>(type) + payload;
}

// A 64-byte payload that differs for every `i`.
std::string fmt_payload(int i) {
  std::string payload = std::to_string(i);
  payload.resize(64, '.');
  return payload;
}

// Writes raw bytes and then closes the sending side, so the reader sees an end of stream.
asio::awaitable<void> send_raw(IpcSocket& socket, std::string bytes) {
  // bytes is a by-value parameter, so the coroutine owns the buffer for as long as the write is
  // suspended. The socket is only referenced and must outlive it.
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  socket.shutdown(IpcSocket::shutdown_send);
}

struct ReadOutcome {
  base::Result<IpcMessage> message;
  std::string rest;  // everything the reader left unread
};

// Reads one message straight from the socket, then collects what is still unread. The leftover
// shows exactly how many bytes read_message consumed, on success as well as on a rejected frame.
asio::awaitable<ReadOutcome> read_then_drain(IpcSocket& socket) {
  base::Result<IpcMessage> message = co_await ipc_client::read_message(socket);
  std::string rest;
  // After an end of stream there is nothing left (and Asio's edge-triggered reactor would not
  // report it a second time).
  const bool at_end =
      !message.has_value() && message.error().message().starts_with("Failed to read");
  std::vector<char> chunk(65536);
  while (!at_end) {
    boost::system::error_code ec;
    // redirect_error delivers the end of the stream in ec instead of throwing, so it can end the
    // loop normally.
    std::size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Appending before looking at ec is harmless at the end of the stream, where n is 0.
    rest.append(chunk.data(), n);
    if (ec) break;
  }
  co_return ReadOutcome{std::move(message), std::move(rest)};
}

// Writer and reader share one io_context and take turns on this thread, so input larger than the
// socket's buffers still gets through. The context is declared before the sockets and therefore
// destroyed after them.
ReadOutcome read_raw(const std::string& bytes) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  asio::co_spawn(io, send_raw(writer, bytes), asio::detached);
  return run(io, read_then_drain(reader));
}

// The FrameReader lives in this coroutine, so anything it read beyond the first frame disappears
// with it. That is why only the message is returned and no leftover.
asio::awaitable<base::Result<IpcMessage>> read_one_buffered(IpcSocket& socket) {
  ipc_client::FrameReader<IpcSocket> reader(socket);
  co_return co_await reader.read_message();
}

// The first frame of `bytes` read through a FrameReader with its default buffer.
base::Result<IpcMessage> read_buffered(const std::string& bytes) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  asio::co_spawn(io, send_raw(writer, bytes), asio::detached);
  return run(io, read_one_buffered(reader));
}

TEST(IpcFrameTest, ReaderBoundaryCases) {
  // With the type byte this makes a length of 4194304, the largest that is accepted; 4194305 is
  // the first one refused.
  const std::string big_payload(4194303, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::optional<int> type;    // set: a message of this type is expected
    // Holds the expected payload when type is set, otherwise the expected outermost error text.
    std::string payload_or_error;
    std::string rest;
  };
  // The leftover column shows where a read stops. A bad length is refused after four bytes,
  // leaving the type byte unread, while an unknown type is refused after five, leaving the
  // payload. Literals such as "\x1d" "abc" are split because a, b and c are hex digits and would
  // otherwise join the escape.
  const std::vector<Case> cases = {
      {"empty SetLocaleRequest", frame(1, 29, ""), 29, "", ""},
      {"payload", frame(4, 21, "abc") + "tail", 21, "abc", "tail"},
      {"largest frame", frame(4194304, 1, big_payload), 1, big_payload, ""},
      {"zero length", le32(0) + "\x1d" "abc", std::nullopt, "Received zero-length message",
       "\x1d" "abc"},
      {"one byte too large", le32(4194305) + "\x01" "abc", std::nullopt,
       "Message too large: 4194305 bytes (max: 4194304)", "\x01" "abc"},
      {"largest length field", le32(0xFFFFFFFF) + "\x01", std::nullopt,
       "Message too large: 4294967295 bytes (max: 4194304)", "\x01"},
      {"type 10", frame(3, 10, "ab"), std::nullopt, "Unknown message type: 10", "ab"},
      {"type 20", frame(3, 20, "ab"), std::nullopt, "Unknown message type: 20", "ab"},
      {"type 31", frame(1, 31, ""), std::nullopt, "Unknown message type: 31", ""},
      {"type 255", frame(1, 255, ""), std::nullopt, "Unknown message type: 255", ""},
      {"type 0", frame(2, 0, "z"), 0, "z", ""},
      {"type 9", frame(1, 9, ""), 9, "", ""},
      {"type 30", frame(1, 30, ""), 30, "", ""},
      {"end of stream before any byte", "", std::nullopt, "Failed to read message length", ""},
      {"end of stream inside the length", "\x05\x00", std::nullopt,
       "Failed to read message length", ""},
      {"end of stream before the type", le32(5), std::nullopt, "Failed to read message type", ""},
      {"end of stream inside the payload", frame(10, 21, "abc"), std::nullopt,
       "Failed to read message payload", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome outcome = read_raw(c.input);
    // Through a buffer the same frame gives the same message or error (what follows it is then
    // in the buffer, not in the socket).
    base::Result<IpcMessage> buffered = read_buffered(c.input);
    // Pointers let one set of checks cover both results without copying them.
    for (const base::Result<IpcMessage>* message : {&outcome.message, &buffered}) {
      if (c.type) {
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(message->has_value()) << message->error().chain();
        EXPECT_EQ(static_cast<int>((*message)->message_type), *c.type);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing a payload of four megabytes.
        EXPECT_TRUE((*message)->payload == c.payload_or_error);
      } else {
        ASSERT_FALSE(message->has_value());
        EXPECT_EQ(message->error().message(), c.payload_or_error);
      }
    }
    EXPECT_EQ(outcome.rest, c.rest);
  }
}

TEST(IpcFrameTest, EndOfStreamKeepsTheStreamErrorAsCause) {
  // A length of 10 promises nine payload bytes but three arrive, so the stream ends inside the
  // payload.
  ReadOutcome outcome = read_raw(frame(10, 21, "abc"));
  ASSERT_FALSE(outcome.message.has_value());
  EXPECT_EQ(outcome.message.error().chain(), "Failed to read message payload: End of file");
}

TEST(IpcFrameTest, ValidMessageTypes) {
  for (int t = 0; t < 256; ++t) {
    // The accepted values form two ranges with a gap from 10 to 20. Trying all 256 byte values
    // covers both edges of each range.
    const bool valid = t <= 9 || (t >= 21 && t <= 30);
    std::optional<IpcMessageType> type = ipc_client::is_valid_message_type(static_cast<std::uint8_t>(t));
    EXPECT_EQ(type.has_value(), valid) << t;
    if (type) {
      // The conversion must keep the number, not just accept it.
      EXPECT_EQ(static_cast<int>(*type), t);
    }
  }
}

TEST(IpcFrameTest, WriterEncodesTheLengthLittleEndian) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  // Adding the type byte gives a length of 0x10203, whose bytes 03 02 01 00 all differ, so any
  // wrong byte order shows.
  const std::string payload(0x10203 - 1, 'p');
  // Four length bytes and one type byte precede the payload, 66055 bytes in all.
  std::vector<char> bytes(5 + payload.size());
  auto task = [](IpcSocket& w, IpcSocket& r, std::string p,
                 std::vector<char>& out) -> asio::awaitable<base::Status> {
    // The write is awaited to its end before the read below starts, so the whole frame has to fit
    // in the socket's buffers. A much larger payload would leave this coroutine waiting in the
    // write.
    base::Status s = co_await ipc_client::write_message(
        w, pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, p);
    co_await asio::async_read(r, asio::buffer(out), asio::use_awaitable);
    co_return s;
  };
  // Large enough that the write needs the reader: run both sides on one context.
  auto read_side = task(writer, reader, payload, bytes);
  EXPECT_TRUE(run(io, std::move(read_side)).has_value());
  // The explicit size of 5 is needed because the literal contains a zero byte, where a plain
  // conversion would stop.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), std::string("\x03\x02\x01\x00\x18", 5));
  EXPECT_EQ(std::string(bytes.begin() + 5, bytes.end()), payload);
}

// Takes the messages by value so that the detached coroutine owns them whatever happens to the
// caller's vector.
asio::awaitable<void> write_all(IpcSocket& writer, std::vector<IpcMessage> messages) {
  for (const IpcMessage& m : messages) {
    base::Status s = co_await ipc_client::write_message(writer, m.message_type, m.payload);
    // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(s.has_value());
  }
}

// Stops at the first failed read and returns what it has, so callers must check the size before
// indexing.
asio::awaitable<std::vector<IpcMessage>> read_n(IpcSocket& reader, std::size_t n) {
  std::vector<IpcMessage> out;
  for (std::size_t i = 0; i < n; ++i) {
    base::Result<IpcMessage> m = co_await ipc_client::read_message(reader);
    EXPECT_TRUE(m.has_value());
    if (!m) break;
    out.push_back(std::move(*m));
  }
  co_return out;
}

TEST(IpcFrameTest, RoundTripKeepsOrderAndBytes) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  // Holds each byte value once, including zero, so a reader or writer that treated the payload as
  // text would fail.
  std::string binary(256, '\0');
  for (int i = 0; i < 256; ++i) binary[i] = static_cast<char>(i);
  const std::vector<IpcMessage> sent = {
      {pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, ""},
      {pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT, binary},
      {pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, std::string(4194303, 'a')},
      {pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, "\x08\x01"},
  };
  // The writer must run alongside the reader: the 4194303-byte payload goes through in pieces as
  // the reader makes room.
  asio::co_spawn(io, write_all(writer, sent), asio::detached);
  std::vector<IpcMessage> received = run(io, read_n(reader, sent.size()));
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i].message_type, sent[i].message_type);
    EXPECT_TRUE(received[i].payload == sent[i].payload) << i;
  }
}

TEST(IpcFrameTest, TwoFramesInOneWriteAreTwoMessages) {
  ReadOutcome first = read_raw(frame(3, 29, "ab") + frame(2, 30, "c"));
  ASSERT_TRUE(first.message.has_value());
  EXPECT_EQ(first.message->payload, "ab");
  // The unbuffered reader must leave the second frame whole in the socket, although both arrived
  // together.
  EXPECT_EQ(first.rest, frame(2, 30, "c"));

  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  asio::co_spawn(io, send_raw(writer, frame(3, 29, "ab") + frame(2, 30, "c")), asio::detached);
  // Repeated reads on one socket then pick up the second frame where the first one stopped.
  std::vector<IpcMessage> both = run(io, read_n(reader, 2));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].message_type, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);
  EXPECT_EQ(both[0].payload, "ab");
  EXPECT_EQ(both[1].message_type, pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO);
  EXPECT_EQ(both[1].payload, "c");
}

struct Received {
  std::vector<IpcMessage> messages;
  boost::system::error_code end;
};

// Collects messages until the channel reports an error and keeps that error. Messages already
// queued when the channel closes are received before it, so none of them is missed.
asio::awaitable<Received> receive_all(std::shared_ptr<ipc_client::IpcChannel> channel) {
  Received out;
  for (;;) {
    boost::system::error_code ec;
    IpcMessage message =
        co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // The message is meaningful only without an error, so ec is checked before anything is stored.
    if (ec) {
      out.end = ec;
      break;
    }
    out.messages.push_back(std::move(message));
  }
  co_return out;
}

// --- the buffered reader ---

struct Frames {
  std::vector<IpcMessage> messages;
  // The empty text is just an initial value: read_until_error returns solely through the branch
  // that replaces it.
  base::Error error{""};  // what ended the reading
};

// The reader is taken by reference because the bytes it has buffered must carry over between
// calls. The loop ends at a bad frame or at the end of the stream, so the sender has to shut down
// its side.
asio::awaitable<Frames> read_until_error(ipc_client::FrameReader<IpcSocket>& reader) {
  Frames out;
  for (;;) {
    base::Result<IpcMessage> m = co_await reader.read_message();
    if (!m) {
      out.error = std::move(m).error();
      co_return out;
    }
    out.messages.push_back(std::move(*m));
  }
}

TEST(FrameReaderTest, ManyFramesFromOneRead) {
  asio::io_context io;
  auto [writer, socket] = socket_pair(io);
  std::string bytes;
  // The length 65 is one type byte plus the 64-byte payload. With the length field a frame takes
  // 69 bytes, so the 200 frames add up to 13800.
  for (int i = 0; i < 200; ++i) bytes += frame(65, 21, fmt_payload(i));
  asio::co_spawn(io, send_raw(writer, bytes), asio::detached);
  ipc_client::FrameReader<IpcSocket> reader(socket);
  base::Result<IpcMessage> first = run(io, reader.read_message());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, fmt_payload(0));
  // The frames after the first came with the same read and wait in the buffer.
  EXPECT_GT(reader.buffered(), 0u);
  Frames rest = run(io, read_until_error(reader));
  ASSERT_EQ(rest.messages.size(), 199u);
  // The first frame was taken separately, so frame i sits at index i - 1.
  for (int i = 1; i < 200; ++i) EXPECT_EQ(rest.messages[i - 1].payload, fmt_payload(i)) << i;
  // An end of stream between two frames is reported as a failed length read, since the reader was
  // trying to start another frame.
  EXPECT_EQ(rest.error.chain(), "Failed to read message length: End of file");
}

TEST(FrameReaderTest, FramesSplitAcrossReadsAtEveryByte) {
  const std::vector<IpcMessage> sent = {
      {pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, ""},
      {pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, "abc"},
      {pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, std::string(40, 'e')},
      {pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT, "z"},
  };
  std::string bytes;
  for (const IpcMessage& m : sent) {
    // The four frames take 5, 8, 45 and 6 bytes, 64 in total, which gives 63 split points for each
    // buffer size.
    bytes += frame(static_cast<std::uint32_t>(m.payload.size() + 1), m.message_type, m.payload);
  }
  // 8 bytes: smaller than the 40-byte payload, and the unread rest must move to the front.
  for (const std::size_t buffer_size : {std::size_t{8}, std::size_t{16384}}) {
    // Starting at 1 and stopping before the end keeps both parts non-empty.
    for (std::size_t split = 1; split < bytes.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer_size << ", split at " << split);
      asio::io_context io;
      auto [writer, socket] = socket_pair(io);
      ipc_client::FrameReader<IpcSocket> reader(socket, buffer_size);
      // This blocking write happens before the reader is started; the bytes wait in the socket
      // until it runs.
      asio::write(writer, asio::buffer(bytes.data(), split));
      std::optional<Frames> frames;
      asio::co_spawn(io, foundation_test::store_result(read_until_error(reader), &frames),
                     asio::detached);
      io.poll();  // the reader takes the first part and waits for more
      // Even when the split falls between two frames the reader cannot be done, because the stream
      // is still open.
      ASSERT_FALSE(frames.has_value());
      asio::write(writer, asio::buffer(bytes.data() + split, bytes.size() - split));
      writer.shutdown(IpcSocket::shutdown_send);
      // The pending read kept the context from stopping during poll(), so it can go on without a
      // restart. The time limit turns a reader that never wakes into a failure instead of a hang.
      io.run_for(std::chrono::seconds(20));
      ASSERT_TRUE(frames.has_value());
      ASSERT_EQ(frames->messages.size(), sent.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(frames->messages[i].message_type, sent[i].message_type);
        EXPECT_EQ(frames->messages[i].payload, sent[i].payload);
      }
      EXPECT_EQ(frames->error.message(), "Failed to read message length");
    }
  }
}

TEST(FrameReaderTest, GoodFramesBeforeABadOneInTheSameReadAreDelivered) {
  const std::string good = frame(2, 29, "a") + frame(3, 30, "bc");
  // Each bad frame with what follows it (a good frame the reader must not reach).
  const std::string after = frame(2, 29, "d");
  // The first three are rejected on their header. The last promises 19 payload bytes but gets 3,
  // plus the 6 bytes of the frame behind it, which are taken as payload before the stream ends.
  const std::vector<std::pair<std::string, std::string>> bad_frames = {
      {le32(0) + "\x1d" + after, "Received zero-length message"},
      {le32(4194305) + "\x01" + after, "Message too large: 4194305 bytes (max: 4194304)"},
      {frame(1, 15, "") + after, "Unknown message type: 15"},
      {frame(20, 21, "abc") + after, "Failed to read message payload"},
  };
  for (const auto& [bad, error] : bad_frames) {
    SCOPED_TRACE(error);
    {
      asio::io_context io;
      auto [writer, socket] = socket_pair(io);
      asio::co_spawn(io, send_raw(writer, good + bad), asio::detached);
      ipc_client::FrameReader<IpcSocket> reader(socket);
      Frames frames = run(io, read_until_error(reader));
      ASSERT_EQ(frames.messages.size(), 2u);
      EXPECT_EQ(frames.messages[0].payload, "a");
      EXPECT_EQ(frames.messages[1].payload, "bc");
      EXPECT_EQ(frames.error.message(), error);
    }
    // The reader task hands both good frames to the handler, then the end of the stream.
    asio::io_context io;
    auto [writer, socket] = socket_pair(io);
    auto stream = std::make_shared<IpcSocket>(std::move(socket));
    auto channel = std::make_shared<ipc_client::IpcChannel>(io, 100);
    asio::co_spawn(io, send_raw(writer, good + bad), asio::detached);
    asio::co_spawn(io, ipc_client::read_ipc_frames(std::move(stream), channel), asio::detached);
    Received received = run(io, receive_all(channel));
    ASSERT_EQ(received.messages.size(), 2u);
    EXPECT_EQ(received.messages[1].payload, "bc");
    // The receiver sees the same closed channel for all four bad frames; the reason does not reach
    // it.
    EXPECT_EQ(received.end, asio::experimental::error::channel_closed);
  }
}

TEST(IpcFrameTest, WriteToAClosedPeerFails) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  // Closing the other end first makes the write fail by itself, with no reader involved.
  reader.close();
  base::Status s = run(io, ipc_client::write_message(
                               writer, pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT, "payload"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Failed to write message");
  EXPECT_EQ(s.error().messages().size(), 2u);  // the system error is the cause
}

TEST(IpcFrameTest, PayloadBeyondTheLengthFieldIsRefusedUnwritten) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  // Only the size is looked at: the check comes before any byte is touched or written.
  static const char byte = 0;
  // The view claims far more memory than the single byte behind it, so reading its contents would
  // be out of bounds. 0xFFFFFFFF fits in 32 bits by itself, but the type byte raises the length to
  // 4294967296, which does not.
  const std::string_view huge(&byte, 0xFFFFFFFFu);
  base::Status s = run(io, ipc_client::write_message(
                               writer, pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT, huge));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().chain(),
            "Failed to write message: Payload of 4294967295 bytes does not fit in a frame");
  // Not even a header may have reached the other end.
  EXPECT_EQ(reader.available(), 0u);
}

// --- the reader task ---

TEST(IpcReaderTaskTest, ForwardsEveryFrameBeforeTheEndOfStream) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  auto stream = std::make_shared<IpcSocket>(std::move(reader));
  // Capacity 1 and ten frames already waiting: the reader outruns the handler, and the end of
  // the stream must not cost the frames still queued.
  auto channel = std::make_shared<ipc_client::IpcChannel>(io, 1);
  std::string bytes;
  for (int i = 0; i < 10; ++i) bytes += frame(2, 21, std::string(1, static_cast<char>('0' + i)));
  asio::co_spawn(io, send_raw(writer, bytes), asio::detached);
  auto reader_done = asio::co_spawn(io, ipc_client::read_ipc_frames(stream, channel), asio::use_future);
  std::weak_ptr<IpcSocket> weak_stream = stream;
  // Dropping the test's own reference leaves the reader task as the owner, so the weak pointer can
  // later show when the task released the socket.
  stream.reset();
  Received received = run(io, receive_all(channel));
  ASSERT_EQ(received.messages.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(received.messages[i].payload, std::string(1, static_cast<char>('0' + i)));
  }
  EXPECT_EQ(received.end, asio::experimental::error::channel_closed);
  // get() runs no handlers, so the reader task has to finish during the run above or this would
  // block.
  reader_done.get();
  EXPECT_TRUE(weak_stream.expired());  // the reader let go of the connection
}

TEST(IpcReaderTaskTest, EndsSilentlyOnABadFrame) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  auto stream = std::make_shared<IpcSocket>(std::move(reader));
  auto channel = std::make_shared<ipc_client::IpcChannel>(io, 100);
  // Type 15 lies in the unassigned gap. The valid "b" behind it must not be delivered, since
  // reading stops at the bad frame.
  asio::co_spawn(io, send_raw(writer, frame(2, 29, "a") + frame(1, 15, "") + frame(2, 29, "b")),
                 asio::detached);
  asio::co_spawn(io, ipc_client::read_ipc_frames(stream, channel), asio::detached);
  Received received = run(io, receive_all(channel));
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].payload, "a");
  EXPECT_EQ(received.end, asio::experimental::error::channel_closed);
}

asio::awaitable<void> write_one_later(IpcSocket& writer) {
  // The delay gives the reader task time to be waiting in its read when the frame arrives, with
  // the channel already closed.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await timer.async_wait(asio::use_awaitable);
  base::Status s =
      co_await ipc_client::write_message(writer, pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT, "x");
  EXPECT_TRUE(s.has_value());
}

TEST(IpcReaderTaskTest, EndsAfterTheNextFrameOnceTheHandlerHasGone) {
  asio::io_context io;
  auto [writer, reader] = socket_pair(io);
  auto stream = std::make_shared<IpcSocket>(std::move(reader));
  auto channel = std::make_shared<ipc_client::IpcChannel>(io, 100);
  // Closed before the reader starts, so its first attempt to hand over a frame fails. It notices
  // only then, which is why a frame has to be written.
  channel->close();
  std::weak_ptr<IpcSocket> weak_stream = stream;
  // Moving the pointer in gives up the test's reference; the expiry check below depends on that.
  auto done = asio::co_spawn(io, ipc_client::read_ipc_frames(std::move(stream), channel),
                             asio::use_future);
  asio::co_spawn(io, write_one_later(writer), asio::detached);
  io.run_for(std::chrono::seconds(20));
  // Checking readiness first matters because get() would wait forever once nothing runs the
  // context.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  done.get();
  EXPECT_TRUE(weak_stream.expired());
  // The writer's side stays usable: nothing but the reader ended.
  EXPECT_TRUE(writer.is_open());
}

}  // namespace

namespace concurrent {

constexpr int FRAMES = 500;

asio::awaitable<void> write_numbered(std::shared_ptr<IpcSocket> socket) {
  for (int i = 0; i < FRAMES; ++i) {
    // The number identifies the frame and the padding varies its size, from 1 byte for frame 0 to
    // 3 + 499 * 37 = 18466 bytes for the last, so frames end at many different positions in the
    // reads.
    const std::string payload = std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, 'x');
    base::Status s = co_await ipc_client::write_message(
        *socket, pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, payload);
    // A failed write ends the sender quietly; the shortfall then shows in the receiver's count.
    if (!s) co_return;
  }
}

// Advances only when the expected number arrives. If frame 3 were lost, the count would stay at 3
// however many followed, so reaching FRAMES proves that nothing was dropped or reordered.
asio::awaitable<int> count_numbered(std::shared_ptr<ipc_client::IpcChannel> channel) {
  int in_order = 0;
  for (;;) {
    boost::system::error_code ec;
    IpcMessage message =
        co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The "x" after the digits keeps 1 from matching 10. Frame 0 has no padding, so it needs the
    // exact comparison.
    if (message.payload.starts_with(std::to_string(in_order) + "x") ||
        message.payload == std::to_string(in_order)) {
      ++in_order;
    }
  }
  co_return in_order;
}

}  // namespace concurrent

TEST(IpcReaderTaskTest, BothDirectionsOfAConnectionOnAThreadPool) {
  // The way the programs run a connection: one reader task and one writer per socket, both on
  // the socket's strand, on a multi-threaded context; the handler receives elsewhere.
  asio::thread_pool pool(4);
  // A strand per socket keeps that socket's reader and writer from running at the same time, while
  // the two ends can still run in parallel.
  auto strand_a = asio::make_strand(pool);
  auto strand_b = asio::make_strand(pool);
  auto a = std::make_shared<IpcSocket>(strand_a);
  auto b = std::make_shared<IpcSocket>(strand_b);
  asio::local::connect_pair(*a, *b);
  // With room for 4 of the 500 messages, a reader that gets ahead of its receiver has to wait for
  // space.
  auto to_a = std::make_shared<ipc_client::IpcChannel>(pool, 4);
  auto to_b = std::make_shared<ipc_client::IpcChannel>(pool, 4);

  asio::co_spawn(strand_a, ipc_client::read_ipc_frames(a, to_a), asio::detached);
  asio::co_spawn(strand_b, ipc_client::read_ipc_frames(b, to_b), asio::detached);
  auto a_done = asio::co_spawn(strand_a, concurrent::write_numbered(a), asio::use_future);
  auto b_done = asio::co_spawn(strand_b, concurrent::write_numbered(b), asio::use_future);
  auto a_count = asio::co_spawn(pool, concurrent::count_numbered(to_a), asio::use_future);
  auto b_count = asio::co_spawn(pool, concurrent::count_numbered(to_b), asio::use_future);
  // Blocking here is fine because the pool's threads, not this one, run the coroutines.
  a_done.get();
  b_done.get();
  // Both sides have sent everything: end the streams so the readers finish.
  asio::post(strand_a, [a] { a->shutdown(IpcSocket::shutdown_send); });
  // The shutdown is posted to the strand because the reader task may be using the same socket.
  // Ending one side's output ends the other side's reader, which closes its channel and lets the
  // counting finish.
  asio::post(strand_b, [b] { b->shutdown(IpcSocket::shutdown_send); });
  EXPECT_EQ(a_count.get(), concurrent::FRAMES);
  EXPECT_EQ(b_count.get(), concurrent::FRAMES);
  pool.join();
}
