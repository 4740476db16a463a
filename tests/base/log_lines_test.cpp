// The log records of the frame reader and the locale mapping, read back from the console sink.
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/ipc_client.h"
#include "base/locale.h"
#include "ipc_test_util.h"
#include "logger/logger.h"

namespace {

namespace asio = boost::asio;
using foundation_test::run;
using foundation_test::socket_pair;

// Feeds raw frame bytes through a socket pair to the frame reader, and tag strings to the locale
// mapping, then compares what reached standard output. The logger is set up once for the suite, at
// Debug level and with the console as its sink. Its level is shared state: the frame-read test
// lowers it to Info and leaves it there.
class LogLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(logger::init(std::string(logger::CONSOLE_LOG_PATH), 1, 1 << 20,
                             logger::Level::Debug)
                    .has_value());
  }

  // Everything logged while reading `bytes` as one frame.
  static std::string log_of_reading(const std::string& bytes) {
    asio::io_context io;
    auto [writer, reader] = socket_pair(io);
    // The whole frame is written before anyone reads. This blocking call can return because a few
    // bytes fit in the socket's buffer.
    asio::write(writer, asio::buffer(bytes));
    ::testing::internal::CaptureStdout();
    base::Result<ipc_client::IpcMessage> message = run(io, ipc_client::read_message(reader));
    (void)message;
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(LogLinesTest, OversizedLengthIsLoggedWithItsBytes) {
  // The length is little-endian: 01 00 40 00 is 0x00400001 = 4194305, one byte over the limit. The
  // explicit 5 keeps the embedded zero bytes, at which a plain C string would end.
  const std::string out = log_of_reading(std::string("\x01\x00\x40\x00\x01", 5));
  EXPECT_NE(out.find("ipc_client.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("Message too large - claimed size: 4194305 bytes (max: 4194304), first 4 "
                     "bytes (length): [1, 0, 64, 0]"),
            std::string::npos)
      << out;
}

TEST_F(LogLinesTest, OtherReaderErrorsAreNotLogged) {
  // A length of zero, then a length of one followed by the type byte 0x0f. Both stay silent even
  // at Debug.
  EXPECT_EQ(log_of_reading(std::string("\x00\x00\x00\x00", 4)), "");
  EXPECT_EQ(log_of_reading(std::string("\x01\x00\x00\x00\x0f", 5)), "");
}

TEST_F(LogLinesTest, EveryFrameReadIsLoggedAtDebugWithItsRendering) {
  // The length 1 covers the type byte alone (0x1d = 29), hence a payload size of 0.
  const std::string out = log_of_reading(std::string("\x01\x00\x00\x00\x1d", 5));
  EXPECT_NE(out.find("[IPC] Received message: type=SetLocaleRequest (29), payload_size=0 "
                     "bytes:\n{}"),
            std::string::npos)
      << out;
  // The same frame now leaves nothing, which shows that the record is below Info.
  logger::reload_level(logger::Level::Info);
  EXPECT_EQ(log_of_reading(std::string("\x01\x00\x00\x00\x1d", 5)), "");
}

TEST_F(LogLinesTest, UnknownLocaleTagWarnsOnceWithWhatWasTriedLast) {
  struct Case {
    std::string tag;
    std::string warning;  // empty: no record at all
  };
  // The warning names the last form tried, not the input: 'zh-Hant-TW' ends as 'zh' and 'XX_YY' as
  // 'xx', while a bare 'XX' keeps its case.
  const Case cases[] = {
      {"en_US", ""},
      {"fr-CA", ""},
      {"zh-Hant-TW", "Unrecognised locale tag 'zh', falling back to en-US"},
      {"XX", "Unrecognised locale tag 'XX', falling back to en-US"},
      {"XX_YY", "Unrecognised locale tag 'xx', falling back to en-US"},
      {"", "Unrecognised locale tag '', falling back to en-US"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    (void)locale::locale_from_tag(c.tag);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.warning.empty()) {
      EXPECT_EQ(out, "") << c.tag;
    } else {
      EXPECT_NE(out.find("locale.cpp:"), std::string::npos) << out;
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
      // The first and the last occurrence coincide only if there is exactly one.
      EXPECT_EQ(out.find("Unrecognised"), out.rfind("Unrecognised")) << "warned twice: " << out;
    }
  }
}

}  // namespace
