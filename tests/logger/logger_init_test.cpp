// The process-wide log: `logger::init` runs once per process, so every case runs in a child
// process of its own (a forked death-test child that must exit with status 0).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using logger::Level;
using fixtures::read_file;
using fixtures::split_lines;
using fixtures::TempDir;

// 20 * 1024 * 1024 bytes. The few short lines of a case never come near it, so a file rotates at
// this limit only when a case sizes it in advance.
constexpr std::uint64_t kMaxSize = 20971520;

// Collects failures inside a child; the child prints them and exits with status 1.
struct Checks {
  // One text line per failed check; empty means that the child passed.
  std::string failures;
  // A failed check is only noted and the body runs on, so code that indexes into lines or reads an
  // error must guard itself with its own condition.
  void expect(bool ok, const std::string& what, int line) {
    if (!ok) failures += "line " + std::to_string(line) + ": " + what + "\n";
  }
};
// Both macros need a local `checks` in scope and record the line of the check itself.
#define CHECK_TRUE(c) checks.expect((c), #c, __LINE__)
// `a` is evaluated twice, once to compare and once for the message, which is built even when the
// check holds. It must give the same result when repeated.
#define CHECK_EQ(a, b) \
  checks.expect((a) == (b), std::string(#a " == " #b ", got: ") + fmt::format("{}", (a)), __LINE__)

// Must be the last call of every child body, since a death test fails when its statement returns.
// `_Exit` runs no destructors, so the `TempDir` inherited from the parent is not destroyed in the
// child while the parent still uses it.
[[noreturn]] void finish(const Checks& checks) {
  if (!checks.failures.empty()) {
    std::fputs(checks.failures.c_str(), stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Whatever the body changes in its process, such as the log, the working folder or standard
// output, ends with the child. The empty pattern matches any standard error text, so the exit
// status alone decides; on failure gtest shows what the child printed.
void in_child(const std::function<void()>& body) {
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A regex fragment for a time such as "2024-01-31 08:05:09.123", to be joined into larger
// patterns.
const std::string kTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Nine records are sent after init and seven are expected: the two at TRACE lie below the DEBUG
// level, one sent through each of the two write functions.
TEST(LoggerInit, LineFormatAndLevelFilter) {
  TempDir dir;
  const std::string path = dir / "Library/Logs/Quenlowd.log";  // folders are created
  in_child([&] {
    Checks checks;
    CHECK_TRUE(!logger::enabled(Level::Error));  // nothing is logged before init
    auto status = logger::init(path, 5, kMaxSize, Level::Debug);
    CHECK_TRUE(status.has_value());
    logger::write_log(Level::Trace, "hidden.cpp", 1, "not written");
    QLOG_DEBUG("debug {}", 1);
    QLOG_INFO("info {}", "text");
    QLOG_WARN("warn");
    QLOG_ERROR("error");
    logger::write_log(Level::Info, logger::file_name_of("/src/service/ui_client.cpp"), 42,
                      "multi word message");
    // A library's record carries the library's name where the others have process id, thread id
    // and source position.
    logger::write_library_log(Level::Info, "sqlite", "SELECT 1");
    logger::write_library_log(Level::Trace, "sqlite", "hidden");
    // Set on the second thread and read only after `join`, which orders the two accesses.
    pid_t other_tid = 0;
    std::thread([&] {
      other_tid = gettid();
      QLOG_INFO("from thread");
    }).join();
    // The file is read back next, so the lines must have reached it by now.
    logger::flush();

    auto lines = split_lines(read_file(path));
    CHECK_EQ(lines.size(), 7u);
    // Taken inside the child, because the parent's process id would not match the one in the
    // lines.
    const std::string ids = fmt::format("{} {}", getpid(), gettid());
    // Levels are padded on the left to five characters, hence " INFO" and " WARN". Line numbers of
    // this file are matched as `\d+` so that edits above do not break the test; the 42 was passed
    // in and is matched as it is.
    const std::string expected[] = {
        "DEBUG " + ids + R"( logger_init_test\.cpp:\d+ debug 1)",
        " INFO " + ids + R"( logger_init_test\.cpp:\d+ info text)",
        " WARN " + ids + R"( logger_init_test\.cpp:\d+ warn)",
        "ERROR " + ids + R"( logger_init_test\.cpp:\d+ error)",
        " INFO " + ids + R"( ui_client\.cpp:42 multi word message)",
        R"( INFO sqlite: SELECT 1)",
        fmt::format(R"( INFO {} {} logger_init_test\.cpp:\d+ from thread)", getpid(), other_tid),
    };
    // Bounded by both sizes, since a wrong line count was noted above without stopping the child.
    for (std::size_t i = 0; i < std::size(expected) && i < lines.size(); ++i) {
      checks.expect(std::regex_match(lines[i], std::regex("^" + kTime + " " + expected[i] + "$")),
                    "line " + std::to_string(i) + " is: " + lines[i], __LINE__);
    }
    // With two different ids, the last expected line proves that a record shows the thread that
    // wrote it.
    CHECK_TRUE(other_tid != gettid());
    finish(checks);
  });
}

// The second call succeeds, yet its path, file count and size are ignored. The INFO record before
// it is dropped at WARN, and the two after it pass at TRACE.
TEST(LoggerInit, SecondInitOnlyChangesTheLevel) {
  TempDir dir;
  in_child([&] {
    Checks checks;
    CHECK_TRUE(logger::init(dir / "first.log", 5, kMaxSize, Level::Warn).has_value());
    QLOG_INFO("dropped at WARN");
    // A limit of 10 bytes would make the second line rotate the file and leave one line in
    // first.log. Finding both there shows that the first call's limit still holds.
    CHECK_TRUE(logger::init(dir / "second.log", 1, 10, Level::Trace).has_value());
    QLOG_TRACE("kept at TRACE");
    QLOG_INFO("another");
    logger::flush();
    auto lines = split_lines(read_file(dir / "first.log"));
    CHECK_EQ(lines.size(), 2u);
    CHECK_TRUE(lines.size() == 2 && lines[0].find("kept at TRACE") != std::string::npos);
    CHECK_TRUE(!std::filesystem::exists(dir / "second.log"));
    finish(checks);
  });
}

// Each bad path gets a child of its own, because even a failed init leaves state behind that
// changes what the next call does.
TEST(LoggerInit, PathErrors) {
  TempDir dir;
  // The two obstacles: a plain file where a parent folder is needed, and a folder where the log
  // file itself is needed.
  fixtures::write_file(dir / "plain", "x");
  std::filesystem::create_directories(dir / "folder.log");
  struct Case {
    std::string path;
    std::string error;
  };
  // "" and "/" have no parent folder at all, and the byte 0xff can never occur in valid UTF-8.
  const Case cases[] = {
      {"", "parent path could not be created"},
      {"/", "parent path could not be created"},
      {dir / "bad\xff/Quenlowd.log", "could not convert path to string"},
      {dir / "plain/Logs/Quenlowd.log", "Not a directory"},  // the folder error as it came
      {dir / "folder.log", "couldn't create file appender for path: '" + (dir / "folder.log").string() + "'"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same source lines, so the trace tells which path it was.
    SCOPED_TRACE(c.path);
    in_child([&] {
      Checks checks;
      auto status = logger::init(c.path, 5, kMaxSize, Level::Debug);
      CHECK_TRUE(!status.has_value());
      // Guarded because the check before it does not stop the child, and a successful status holds
      // no error to read.
      if (!status) CHECK_EQ(status.error().message(), c.error);
      CHECK_TRUE(!logger::enabled(Level::Error));  // the process goes on without a log
      // The failed call filled the level slot: a later one only swaps the level.
      CHECK_TRUE(logger::init(dir / "late.log", 5, kMaxSize, Level::Debug).has_value());
      // The late call reports success although it opens no file.
      CHECK_TRUE(!std::filesystem::exists(dir / "late.log"));
      finish(checks);
    });
  }
}

// A bare name has an empty parent, which stands for the working folder and is not an error as a
// missing parent is.
TEST(LoggerInit, BareFileNameIsRelativeToTheWorkingFolder) {
  TempDir dir;
  in_child([&] {
    Checks checks;
    // Moves only the child; the test process keeps its working folder.
    CHECK_EQ(chdir(dir.path().c_str()), 0);
    CHECK_TRUE(logger::init("bare.log", 5, kMaxSize, Level::Debug).has_value());
    QLOG_INFO("here");
    logger::flush();
    CHECK_TRUE(read_file(dir / "bare.log").find(" INFO ") != std::string::npos);
    finish(checks);
  });
}

TEST(LoggerInit, ConsolePathWritesColouredLinesToStandardOutput) {
  TempDir dir;
  in_child([&] {
    Checks checks;
    // If the console path were taken for a file name, the file would appear in this folder, where
    // the last check looks for it.
    CHECK_EQ(chdir(dir.path().c_str()), 0);
    int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Done before init, so that the log's output lands in the file. The target is not a terminal,
    // so this also shows that colours do not depend on one.
    dup2(out, STDOUT_FILENO);
    CHECK_TRUE(logger::init(std::string(logger::CONSOLE_LOG_PATH), 5, kMaxSize, Level::Debug)
                   .has_value());
    QLOG_WARN("to the console");
    logger::write_library_log(Level::Error, "http", "refused");
    logger::flush();
    auto lines = split_lines(read_file(dir / "stdout.txt"));
    CHECK_EQ(lines.size(), 2u);
    // The escape byte and a bracket escaped for the regex. The codes that follow are 2 for faint,
    // 33 for yellow, 31 for red and 0 for reset.
    const std::string esc = "\x1b\\[";
    if (lines.size() == 2) {
      checks.expect(std::regex_match(lines[0], std::regex("^" + esc + "2m" + kTime + esc + "0m " + esc +
                                                          "33m WARN" + esc + R"(0m \d+ \d+ logger_init_test\.cpp:\d+ to the console$)")),
                    "console line: " + lines[0], __LINE__);
      // Compared as plain text, so the bracket needs no escape here.
      checks.expect(lines[1].ends_with("\x1b[31mERROR\x1b[0m http: refused"),
                    "console line: " + lines[1], __LINE__);
    }
    CHECK_TRUE(!std::filesystem::exists(dir / std::string(logger::CONSOLE_LOG_PATH)));
    finish(checks);
  });
}

TEST(LoggerInit, FileAtTheSizeLimitRotatesBeforeTheFirstLine) {
  struct Case {
    std::uint64_t start_size;
    bool rotated;
  };
  // The two sizes on either side of the limit: a file of exactly 20971520 bytes is full, one of
  // 20971519 still takes a line.
  for (const Case c : {Case{kMaxSize, true}, Case{kMaxSize - 1, false}}) {
    SCOPED_TRACE(c.start_size);
    TempDir dir;
    const std::string path = dir / "Quenlowd.log";
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
      // Sets the size without writing 20 MiB of data.
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.start_size)), 0);
      ::close(fd);
    }
    in_child([&] {
      Checks checks;
      CHECK_TRUE(logger::init(path, 5, kMaxSize, Level::Debug).has_value());
      QLOG_INFO("first");
      logger::flush();
      const bool has_older = std::filesystem::exists(path + ".1");
      CHECK_EQ(has_older, c.rotated);
      if (c.rotated) {
        // Still exactly the limit, so the first line did not go into the old file before it was
        // moved.
        CHECK_EQ(std::filesystem::file_size(path + ".1"), kMaxSize);
        CHECK_EQ(split_lines(read_file(path)).size(), 1u);
      } else {
        // The limit is checked before a line is written and not after, so this file has grown past
        // it and stays in place until the next line comes.
        const auto size = std::filesystem::file_size(path);
        CHECK_TRUE(size > kMaxSize);
        QLOG_INFO("second");  // the file has passed the limit now
        logger::flush();
        CHECK_EQ(std::filesystem::file_size(path + ".1"), size);
        CHECK_EQ(split_lines(read_file(path)).size(), 1u);
      }
      finish(checks);
    });
  }
}

// The programs' start of their log: DEBUG into the given file; a path that cannot be used is
// reported on standard error with the program going on without a log.
TEST(LoggerInit, ProgramLog) {
  TempDir dir;
  const std::string path = dir / "Library/Logs/QuenlowView.log";
  in_child([&] {
    Checks checks;
    logger::init_program_log(path);
    // Enabled at DEBUG but not at TRACE pins the level to exactly DEBUG.
    CHECK_TRUE(logger::enabled(Level::Debug));
    CHECK_TRUE(!logger::enabled(Level::Trace));
    QLOG_DEBUG("started");
    logger::flush();
    CHECK_TRUE(read_file(path).find("started") != std::string::npos);
    finish(checks);
  });

  fixtures::write_file(dir / "plain", "a file, not a folder");
  struct Case {
    std::string path;
    std::string error;
  };
  // These are regexes matched against standard error, unlike the exact messages in PathErrors, so
  // the dot of the file name is escaped.
  const Case cases[] = {
      {dir / "Logs\xff/Quenlowd.log", "Failed to convert log path to string: .*Quenlowd\\.log\n"},
      {dir / "plain/Quenlowd.log", "Failed to initialize logger: .+\n"},
  };
  for (const Case& c : cases) {
    // Used directly and not through `in_child`, since the text on standard error matters here.
    // Status 0 needs both that the call returned and that no log is enabled.
    EXPECT_EXIT(
        {
          logger::init_program_log(c.path);
          std::_Exit(logger::enabled(Level::Error) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), c.error)
        << c.path;
  }
}

// A value longer than a record may show is cut at a character boundary with its whole length;
// a rendering too, unless whole renderings were asked for; other arguments are untouched.
TEST(LoggerInit, LongValuesAndRenderingsAreCut) {
  TempDir dir;
  const std::string path = dir / "Logs/Quenlowd.log";
  in_child([&] {
    Checks checks;
    CHECK_TRUE(logger::init(path, 5, kMaxSize, Level::Debug).has_value());
    // A value of exactly `limit` bytes stays whole. `across` has `limit` + 6 bytes, and a cut at
    // `limit` would keep one of its character's three bytes, so the cut moves back to `limit` - 1.
    const std::size_t limit = logger::VALUE_BYTES;
    const std::string at_limit(limit, 'a');
    // A three-byte character across the cut: none of it is kept.
    const std::string across = std::string(limit - 1, 'b') + "\xe2\x82\xac" + "tail";
    const std::string_view view = across;
    QLOG_INFO("value {} end", at_limit);
    QLOG_INFO("value {} end", across);
    QLOG_INFO("view {} number {}", view, 123456789);
    QLOG_INFO("literal {}", "short");
    QLOG_DEBUG("rendering {}", logger::rendering(across));
    logger::keep_whole_renderings(true);
    QLOG_DEBUG("rendering {}", logger::rendering(across));
    logger::flush();

    const auto lines = split_lines(read_file(path));
    CHECK_EQ(lines.size(), 6u);
    if (lines.size() == 6) {
      // The number is the length of the whole value, not of the part left out.
      const std::string cut = std::string(limit - 1, 'b') + fmt::format("... ({} bytes)", across.size());
      CHECK_TRUE(lines[0].ends_with("value " + at_limit + " end"));
      CHECK_TRUE(lines[1].ends_with("value " + cut + " end"));
      CHECK_TRUE(lines[2].ends_with("view " + cut + " number 123456789"));
      CHECK_TRUE(lines[3].ends_with("literal short"));
      CHECK_TRUE(lines[4].ends_with("rendering " + cut));
      CHECK_TRUE(lines[5].ends_with("rendering " + across));
    }
    finish(checks);
  });
}

// A scope current on a thread decides which of that thread's records are written and learns
// their bytes; records on other threads, and a crash's, are not its business.
TEST(LoggerInit, TheCurrentScopeAdmitsAndIsCharged) {
  TempDir dir;
  const std::string path = dir / "Logs/Quenlowd.log";
  in_child([&] {
    Checks checks;
    CHECK_TRUE(logger::init(path, 5, kMaxSize, Level::Debug).has_value());
    // `admit` only asks and `written` does the charging, so `left` goes 2, 1, 0 over the first two
    // records. The third is refused before any flush, which shows that a record is charged by the
    // time the next one asks.
    struct Budget final : logger::RecordScope {
      std::size_t left = 2;
      std::size_t refused = 0;
      std::size_t bytes = 0;
      bool admit() override {
        if (left == 0) ++refused;
        return left > 0;
      }
      void written(std::size_t n) override {
        bytes += n;
        --left;
      }
    } budget;
    {
      logger::ScopeGuard scope(&budget);
      QLOG_INFO("first");
      logger::write_library_log(Level::Info, "sqlite", "second");
      QLOG_INFO("third {}", "left out");
      std::thread([] { QLOG_INFO("other thread"); }).join();
      {
        // A null scope lifts the outer one: this record is written although the budget is used up.
        logger::ScopeGuard none(nullptr);
        QLOG_INFO("unscoped");
      }
      // The outer scope is current with nothing left, yet the crash record is written, and neither
      // `refused` nor `bytes` counts it.
      logger::write_log_from_signal(Level::Error, "crash.cpp", 1, "crash");
    }
    QLOG_INFO("after");
    logger::flush();

    const std::string log = read_file(path);
    const auto lines = split_lines(log);
    // first, second, other thread, unscoped, crash and after.
    CHECK_EQ(lines.size(), 6u);
    CHECK_TRUE(log.find("left out") == std::string::npos);
    CHECK_EQ(budget.refused, 1u);
    CHECK_TRUE(lines.size() >= 2);
    // The 2 stands for the two newlines, which are charged but removed by `split_lines`.
    if (lines.size() >= 2) CHECK_EQ(budget.bytes, lines[0].size() + lines[1].size() + 2);
    finish(checks);
  });
}

}  // namespace
