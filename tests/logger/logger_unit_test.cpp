// The pieces of the log library that need no process-wide start: path helpers, the line
// prefix, the rolling file and the background writer.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "logger/async_writer.h"
#include "logger/format.h"
#include "logger/logger.h"
#include "logger/rolling_file.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using logger::Level;
using logger::detail::AsyncWriter;
using logger::detail::RollingFile;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

// Trailing slashes and a final "." are skipped to reach the last name. A final "..", a path
// without a name and a name that is not valid UTF-8 all give an empty result.
TEST(FileNameOf, KeepsOnlyTheLastComponent) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/src/service/ui_client.cpp", "ui_client.cpp"},
      {"ui_client.cpp", "ui_client.cpp"},
      {"service/logs/", "logs"},
      {"service/.", "service"},
      {"", ""},
      {"/", ""},
      {"service/..", ""},
      {std::string("src/bad\xff.cpp"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::file_name_of(c.path), c.expected) << c.path;
}

// Two results must be kept apart: no value means that the path has no parent, while an empty
// string means a bare name in the working folder. Repeated slashes before the last name and a
// slash after it are dropped.
TEST(ParentOf, FindsTheFolderOfALogPath) {
  using logger::detail::parent_of;
  EXPECT_EQ(parent_of(""), std::nullopt);
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of("///"), std::nullopt);
  EXPECT_EQ(parent_of("Quenlowd.log"), "");
  EXPECT_EQ(parent_of("/Quenlowd.log"), "/");
  EXPECT_EQ(parent_of("/var/Logs//Quenlowd.log"), "/var/Logs");
  EXPECT_EQ(parent_of("Logs/Quenlowd.log/"), "Logs");
}

TEST(Format, PrefixHasMillisecondsAndFiveWideLevel) {
  const std::pair<Level, std::string> levels[] = {{Level::Trace, "TRACE"},
                                                  {Level::Debug, "DEBUG"},
                                                  {Level::Info, " INFO"},
                                                  {Level::Warn, " WARN"},
                                                  {Level::Error, "ERROR"}};
  const std::regex time(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  for (const auto& [level, name] : levels) {
    char buf[64];
    std::string prefix(buf, logger::detail::format_prefix(level, buf, sizeof buf));
    // 23 characters of time, a space, five of level and a space make 30, with the level at offset
    // 24. It is an ASSERT because `substr(24)` throws on a shorter string.
    ASSERT_EQ(prefix.size(), 30u) << prefix;
    EXPECT_TRUE(std::regex_search(prefix, time)) << prefix;
    EXPECT_EQ(prefix.substr(24), name + " ");
  }
}

// A thread's cached date and time is reused only within its second: records around second,
// minute and day boundaries read as the local time read afresh would.
TEST(Format, CachedLocalTimeFollowsTheSecond) {
  // The reference value, computed without any cache. The division truncates, so 999'999'999
  // nanoseconds read as .999 and never carry into the next second.
  auto fresh = [](const timespec& t) {
    std::tm tm{};
    localtime_r(&t.tv_sec, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       t.tv_nsec / 1000000);
  };
  // The next second, 1'700'006'400, is 19676 * 86'400 and so midnight UTC. `day_end - 59` is then
  // the first second of that last minute. In other time zones these may be boundaries of a smaller
  // unit.
  const time_t day_end = 1'700'006'399;  // some second; its neighbours cross boundaries
  // The order matters: pairs within one second reuse the cached text with new milliseconds, and
  // the steps back in time show that an older second is not served from a newer one. A day after
  // `day_end` the clock time is the same but the date is not.
  const timespec moments[] = {
      {day_end, 0},           {day_end, 999'999'999}, {day_end + 1, 0},
      {day_end + 1, 5'000'000}, {day_end - 59, 120'000'000}, {day_end - 59, 121'000'000},
      {day_end + 86'400, 999'000'000}, {day_end + 1, 1'000'000},
  };
  // One cache for all the moments, since a new one for each would never be reused.
  logger::detail::LocalTimeCache cache;
  for (const timespec& t : moments) {
    char out[64];
    const std::size_t n = logger::detail::format_local_time_at(true, t, cache, out, sizeof out);
    EXPECT_EQ(std::string(out, n), fresh(t)) << t.tv_sec << "." << t.tv_nsec;
  }
  char out[64];
  // With `false` as the first argument the given time is ignored, and so is what the cache still
  // holds.
  EXPECT_EQ(std::string(out, logger::detail::format_local_time_at(false, moments[0], cache, out,
                                                                  sizeof out)),
            "<unknown time>");
}

TEST(Format, Utf8Check) {
  // Holds characters of one, two, three and four bytes. The literal is split before the "e", which
  // would otherwise be read as another hex digit of `\x9f`.
  EXPECT_TRUE(text::is_valid_utf8("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));            // cut short
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));    // surrogate
}

// gtest builds a new fixture for each test, so every test starts with an empty folder.
class RollingFileTest : public ::testing::Test {
 protected:
  // Number 1 is the most recent of the older files; higher numbers are older.
  std::string older(int i) const { return log_ + "." + std::to_string(i); }
  bool exists(const std::string& p) const { return std::filesystem::exists(p); }

  // Writes one line through a fresh rolling file and returns what went to standard error.
  std::string write_one(std::uint64_t max_size, std::uint8_t max_files, const std::string& line) {
    // Opening takes over an existing file as it is; rotation comes with the write. The check is an
    // EXPECT followed by a return because ASSERT cannot be used in a function that returns a
    // value.
    auto file = RollingFile::open(log_, max_size, max_files);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return {};
    ::testing::internal::CaptureStderr();
    (*file)->write(line);
    (*file)->flush();
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
  // Built from `dir_`, so it must stay declared after it.
  std::string log_ = dir_ / "Quenlowd.log";
};

// "current\n" has 8 bytes, which is the limit given, so the write rotates first. Each older file
// moves up by one, the current log becomes number 1 and the former number 5 is gone.
TEST_F(RollingFileTest, FullSetShiftsUpAndDropsTheOldest) {
  write_file(log_, "current\n");
  for (int i = 1; i <= 5; ++i) write_file(older(i), "old " + std::to_string(i) + "\n");

  EXPECT_EQ(write_one(8, 5, "new\n"), "");

  EXPECT_EQ(read_file(log_), "new\n");
  EXPECT_EQ(read_file(older(1)), "current\n");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(read_file(older(i)), "old " + std::to_string(i - 1) + "\n");
  EXPECT_FALSE(exists(older(6)));
}

// With number 1 missing, number 2 still moves to 3 and leaves its place empty. The empty standard
// error shows that a missing file brings no warning.
TEST_F(RollingFileTest, GapInOlderFilesIsNotAnError) {
  write_file(log_, "current\n");
  write_file(older(2), "old 2\n");

  EXPECT_EQ(write_one(8, 5, "new\n"), "");

  EXPECT_EQ(read_file(log_), "new\n");
  EXPECT_EQ(read_file(older(1)), "current\n");
  EXPECT_FALSE(exists(older(2)));
  EXPECT_EQ(read_file(older(3)), "old 2\n");
}

// A count of 0 acts as 1: the current log replaces the former number 1 instead of being thrown
// away.
TEST_F(RollingFileTest, ZeroOlderFilesKeepsOne) {
  write_file(log_, "current\n");
  write_file(older(1), "old 1\n");
  EXPECT_EQ(write_one(8, 0, "new\n"), "");
  EXPECT_EQ(read_file(log_), "new\n");
  EXPECT_EQ(read_file(older(1)), "current\n");
  EXPECT_FALSE(exists(older(2)));
}

TEST_F(RollingFileTest, SizeLimitIsReachedAtEqualCount) {
  // A file at the limit rotates before the next line; one byte short takes one more line.
  write_file(log_, std::string(9, 'a'));
  // 9 bytes are below 10, so the 2 new ones are added and the file ends at 11, over the limit.
  EXPECT_EQ(write_one(10, 5, "b\n"), "");
  EXPECT_FALSE(exists(older(1)));
  EXPECT_EQ(read_file(log_), std::string(9, 'a') + "b\n");

  auto file = RollingFile::open(log_, 10, 5);
  ASSERT_TRUE(file);
  // The count starts from the size on disk, so a file filled by an earlier run rotates at once.
  EXPECT_EQ((*file)->byte_count(), 11u);
  (*file)->write("c\n");
  (*file)->flush();
  EXPECT_EQ(read_file(older(1)), std::string(9, 'a') + "b\n");
  EXPECT_EQ(read_file(log_), "c\n");
}

TEST_F(RollingFileTest, ByteCountFollowsTheLinesWritten) {
  // Lines are not split between files: the count before a write decides, so 6 bytes take another
  // 5.
  auto file = RollingFile::open(log_, 10, 5);
  ASSERT_TRUE(file);
  (*file)->write("12345\n");  // 6 bytes
  (*file)->write("1234\n");   // 11: at the limit now, rotation comes with the next line
  (*file)->write("x\n");
  (*file)->flush();
  EXPECT_EQ(read_file(older(1)), "12345\n1234\n");
  EXPECT_EQ(read_file(log_), "x\n");
}

TEST_F(RollingFileTest, FailedRenameWarnsOnceAndStillWritesTheLine) {
  write_file(log_, "current\n");
  // A non-empty folder where older file 1 belongs: removing and renaming onto it both fail.
  std::filesystem::create_directories(older(1) + "/keep");

  // The log holds 8 bytes, so this write tries to rotate, fails and goes on in the old file.
  std::string err = write_one(8, 1, "new\n");

  // The exact comparison also proves that the warning came a single time.
  EXPECT_EQ(err, "WARNING: Failed to rotate logfile " + log_ + ": Is a directory\n");
  EXPECT_EQ(read_file(log_), "current\nnew\n");
}

TEST_F(RollingFileTest, ReopensWhenTheFolderWasRemoved) {
  std::string nested = dir_ / "Logs/Quenlowd.log";
  std::filesystem::create_directories(dir_ / "Logs");
  // The limit of 4 is below the 6 bytes of the first line, so the second write must rotate and in
  // doing so meets the missing folder.
  auto file = RollingFile::open(nested, 4, 5);
  ASSERT_TRUE(file);
  (*file)->write("first\n");
  (*file)->flush();
  std::filesystem::remove_all(dir_ / "Logs");
  (*file)->write("second\n");  // rotation finds nothing to rename and opens a new file
  (*file)->flush();
  EXPECT_EQ(read_file(nested), "second\n");
}

TEST(AsyncWriter, WritesInOrderAndFlushesWhenIdle) {
  // The callbacks run on the writer's thread while the test thread reads what they change, so both
  // sides lock. These locals come before the writer so that they outlive it.
  std::mutex m;
  std::string out;
  int flushes = 0;
  AsyncWriter writer(
      100,
      [&](std::string_view line) {
        std::lock_guard l(m);
        out.append(line);
      },
      [&] {
        std::lock_guard l(m);
        ++flushes;
      });
  std::string expected;
  // Ten times as many lines as the queue holds. A refused push is tried again until there is room,
  // so no line is lost and the order stays.
  for (int i = 0; i < 1000; ++i) {
    std::string line = std::to_string(i) + "\n";
    expected += line;
    while (!writer.try_push(line)) std::this_thread::yield();
  }
  writer.wait_written();
  // Declared after the writer and so released before the writer is destroyed.
  std::lock_guard l(m);
  EXPECT_EQ(out, expected);
  // How often the queue runs empty depends on timing; only one flush is certain.
  EXPECT_GE(flushes, 1);
}

TEST(AsyncWriter, FullQueueDropsTheNewestLine) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::string out;
  AsyncWriter writer(
      3,
      [&](std::string_view line) {
        // The wait gives up the lock while it blocks, so the test can look at `entered` and set
        // `release`.
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        out.append(line);
      },
      [] {});
  ASSERT_TRUE(writer.try_push("a"));
  {
    std::unique_lock l(m);
    // Without this wait "a" might still take one of the three places, and "d" would be refused
    // instead of "e".
    cv.wait(l, [&] { return entered; });  // the writer holds "a"; the queue is empty again
  }
  EXPECT_TRUE(writer.try_push("b"));
  EXPECT_TRUE(writer.try_push("c"));
  EXPECT_TRUE(writer.try_push("d"));
  // The push returns at once, although the writer is stuck, and the lines already queued are kept.
  EXPECT_FALSE(writer.try_push("e"));
  {
    std::lock_guard l(m);
    // Stays true, so the sink no longer blocks on the later lines, "f" included.
    release = true;
  }
  cv.notify_all();
  writer.wait_written();
  EXPECT_TRUE(writer.try_push("f"));  // room again once drained
  writer.wait_written();
  std::lock_guard l(m);
  EXPECT_EQ(out, "abcdf");
}

TEST(AsyncWriter, SignalLinesReachTheSinkAfterQueuedOnes) {
  std::mutex m;
  std::string out;
  AsyncWriter writer(
      10,
      [&](std::string_view line) {
        std::lock_guard l(m);
        out.append(line);
      },
      [] {});
  ASSERT_TRUE(writer.try_push("queued\n"));
  // "queued" is written before any signal line exists, so the expected order does not hang on
  // which of the two the writer takes first.
  writer.wait_written();
  // The length is passed along: seven characters and the newline make 8, without the closing null.
  ASSERT_TRUE(writer.push_from_signal("crash 1\n", 8));
  ASSERT_TRUE(writer.push_from_signal("crash 2\n", 8));
  // Signal lines have a wait of their own with a limit; `out` is complete only if it returns true.
  EXPECT_TRUE(writer.wait_signal_lines(5000));
  std::lock_guard l(m);
  EXPECT_EQ(out, "queued\ncrash 1\ncrash 2\n");
}

}  // namespace
