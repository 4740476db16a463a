// The crash handler in a real crashing process: the dump's sections in order, the lines on
// standard error, the log records, and death by the same signal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "base/exception_handler.h"
#include "tests/fixtures/isolated_root.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using fixtures::read_file;
using fixtures::split_lines;
using fixtures::TempDir;

// Runs the crash_child program in a forked process, lets it die, and then examines what it left:
// the signal, the standard-error text, the dump and the log. run_child starts the child and
// collects the result, while expected_stderr and check_dump hold the exact formats. HOME points to
// a temporary folder, so a desktop dump lands there; the service test binds a folder over /Library
// instead. Two tests call the handler's formatting functions directly, without a child.
const std::string kProductDir = "Library/Application Support/Corvantis/Quenlow";

struct ChildResult {
  int term_signal = 0;  // 0 when the child did not die of a signal
  std::string stderr_text;
};

// The tests fill this by position, so the order of the fields matters.
struct ChildOptions {
  std::string home;
  std::vector<std::string> args;
  std::string library;         // bound over /Library in an isolated root
  bool unread_stderr = false;  // stderr is a pipe that nobody reads until the child is gone
};

// Forks, redirects standard error, runs the child program and waits for it to end. A child that
// exits instead of dying of a signal is recorded as a test failure, and term_signal then stays 0.
ChildResult run_child(const ChildOptions& options) {
  TempDir out;
  const std::string err_path = out / "stderr.txt";
  int pipe_fds[2] = {-1, -1};
  if (options.unread_stderr) {
    EXPECT_EQ(pipe(pipe_fds), 0);
  }

  pid_t pid = fork();
  if (pid == 0) {
    if (options.unread_stderr) {
      // The parent keeps both pipe ends open and reads nothing. With no read end open, a write
      // would fail instead of blocking.
      dup2(pipe_fds[1], STDERR_FILENO);
    } else {
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
    }
    // The dump location of the desktop program depends on HOME, so it must be set before the
    // program starts.
    setenv("HOME", options.home.c_str(), 1);
    if (!options.library.empty()) {
      try {
        fixtures::enter_isolated_root({.library = options.library});
      } catch (const std::exception&) {
        // _exit leaves the forked copy without running the test program's exit handlers. Status 90
        // means that the isolated root failed and 99 that execv did; the child program itself
        // returns 2, 3 or 4.
        _exit(90);
      }
    }
    std::vector<char*> argv;
    // argv holds pointers into this string and into args, so both must stay alive and unchanged
    // until execv.
    std::string program = CRASH_CHILD_PATH;
    argv.push_back(program.data());
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(99);
  }
  int status = 0;
  // The file or pipe is dealt with only after the child is gone, so its output is complete by
  // then.
  waitpid(pid, &status, 0);
  if (options.unread_stderr) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  ChildResult result;
  if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  } else {
    ADD_FAILURE() << "child exited with status " << WEXITSTATUS(status);
  }
  // Must happen before the return, because the temporary folder goes away with this function.
  if (!options.unread_stderr) result.stderr_text = read_file(err_path);
  return result;
}

// The outcome must bring its own line break, since the closing rule follows it directly.
std::string expected_stderr(int sig, const std::string& name, const std::string& path,
                            const std::string& outcome) {
  return "\n========== CRASH DETECTED ==========\nSignal " + std::to_string(sig) + " (" + name +
         ") caught. Creating crash dump at: " + path + "\n" + outcome +
         "======================================\n\n";
}

// Checks the dump's sections in order and returns its backtrace entries.
std::vector<std::string> check_dump(const std::string& path, int sig, const std::string& name,
                                    bool has_fault_address) {
  auto lines = split_lines(read_file(path));
  EXPECT_GE(lines.size(), 8u) << read_file(path);
  // Eight lines is a dump without frames: six lines up to the backtrace heading, then a blank line
  // and the end line. Anything shorter would make the fixed indexes below run past the end.
  if (lines.size() < 8) return {};
  std::size_t i = 0;
  EXPECT_EQ(lines[i++], "========== CRASH DUMP ==========");
  EXPECT_TRUE(std::regex_match(lines[i++], std::regex(R"(Timestamp: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << lines[i - 1];
  EXPECT_EQ(lines[i++], "Signal: " + std::to_string(sig) + " (" + name + ")");
  EXPECT_TRUE(std::regex_match(lines[i++], std::regex("Fault Address: 0x[0-9a-f]+"))) << lines[i - 1];
  // 0x10 is the address that crash_with_null_write writes to. For the other signals only the
  // hexadecimal form is checked.
  if (has_fault_address) {
    EXPECT_EQ(lines[i - 1], "Fault Address: 0x10");
  }
  EXPECT_EQ(lines[i++], "");
  EXPECT_EQ(lines[i++], "========== BACKTRACE ==========");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "========== END CRASH DUMP ==========");
  // i is 6 here, just past the backtrace heading, and the last two lines are the blank and the end
  // line. A dump of ten lines therefore yields two entries.
  std::vector<std::string> frames(lines.begin() + static_cast<long>(i), lines.end() - 2);
  const std::regex entry(R"(  0x[0-9a-f]+: .+)");
  const std::regex location(R"(         at .+(:\d+)?)");
  for (const auto& f : frames) {
    // Frame lines and source lines are both accepted, in any order; has_symbolised_frame checks
    // how they pair up.
    EXPECT_TRUE(std::regex_match(f, entry) || std::regex_match(f, location)) << f;
  }
  return frames;
}

// Whether the backtrace names `function` with its source file and line on the next line.
[[maybe_unused]] bool has_symbolised_frame(const std::vector<std::string>& frames, const std::string& function) {
  // Stricter than the pattern in check_dump: the file must be crash_child.cpp and the line number
  // must be present.
  const std::regex location(R"(         at .*crash_child\.cpp:\d+)");
  // Stops one short of the end because each match also looks at the next entry.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    if (frames[i].find(function) != std::string::npos && std::regex_match(frames[i + 1], location)) {
      return true;
    }
  }
  return false;
}

TEST(CrashHandler, SignalNames) {
  EXPECT_EQ(exception_handler::signal_name(SIGSEGV), "SIGSEGV (Segmentation Fault)");
  EXPECT_EQ(exception_handler::signal_name(SIGBUS), "SIGBUS (Bus Error)");
  EXPECT_EQ(exception_handler::signal_name(SIGILL), "SIGILL (Illegal Instruction)");
  EXPECT_EQ(exception_handler::signal_name(SIGFPE), "SIGFPE (Floating Point Exception)");
  EXPECT_EQ(exception_handler::signal_name(SIGABRT), "SIGABRT (Abort)");
  // A signal that the handler does not register for gets the generic name.
  EXPECT_EQ(exception_handler::signal_name(SIGTERM), "Unknown Signal");
}

TEST(CrashHandler, BacktraceEntryFormat) {
  struct Case {
    const char* name;
    const char* file;
    int line;
    std::string expected;
  };
  const Case cases[] = {
      {"main", "/src/main.cpp", 12, "  0x1a2b: main\n         at /src/main.cpp:12\n"},
      {"main", "/src/main.cpp", 0, "  0x1a2b: main\n         at /src/main.cpp\n"},
      {"main", nullptr, 0, "  0x1a2b: main\n"},
      {nullptr, "libc.c", 0, "  0x1a2b: <unknown>\n         at libc.c\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "entry.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(exception_handler::write_backtrace_frame(fd, 0x1a2b, c.name, c.file, c.line));
    ::close(fd);
    EXPECT_EQ(read_file(path), c.expected);
  }
}

TEST(CrashHandler, DesktopProgramCrashLeavesDumpAndDiesBySameSignal) {
  struct Case {
    std::string mode;
    int sig;
    std::string name;
    std::string function;
  };
  // Each mode is paired with the function that must appear in its backtrace.
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV (Segmentation Fault)", "crash_with_null_write"},
      {"abort", SIGABRT, "SIGABRT (Abort)", "crash_with_abort"},
      {"trap", SIGILL, "SIGILL (Illegal Instruction)", "crash_with_trap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir home;
    const std::string log = home / "test.log";
    auto result = run_child({home.path().string(), {c.mode, "--log", log}});
    EXPECT_EQ(result.term_signal, c.sig);

    const std::string dump = home / (kProductDir + "/Dumps/QuenlowView.dmp");  // folders made
    // The whole text is compared, so an extra line on standard error fails the test as well.
    EXPECT_EQ(result.stderr_text,
              expected_stderr(c.sig, c.name, dump, "SUCCESS: Crash dump created at: " + dump + "\n"));
    // Only the segv mode faults at an address known beforehand.
    auto frames = check_dump(dump, c.sig, c.name, c.mode == "segv");
#if __has_include(<backtrace.h>)
    EXPECT_TRUE(has_symbolised_frame(frames, c.function)) << read_file(dump);
#else
    // Without libbacktrace the handler sees exported names only, and no files or lines.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
      return f.ends_with(": main");
    })) << read_file(dump);
#endif
    // Innermost first: the handler's own frames come before the crashing function.
    auto handler = std::find_if(frames.begin(), frames.end(), [](const std::string& f) {
      return f.find("exception_handler::crash_signal_handler") != std::string::npos;
    });
    auto crashed = std::find_if(frames.begin(), frames.end(), [&](const std::string& f) {
      return f.find(c.function) != std::string::npos;
    });
#if __has_include(<backtrace.h>)
    // This also fails when the handler's frame is missing: find_if then returns end(), which is
    // not before any entry.
    EXPECT_TRUE(handler < crashed && crashed != frames.end());
#else
    (void)handler;
    (void)crashed;
#endif

    // The log: the handler's start-up records, then the crash records.
    const std::string text = read_file(log);
    // The pieces must occur in this order, but other text may stand between them. The level names
    // are separate pieces because the source position stands between level and message.
    const std::string ordered[] = {
        " INFO ", "Initializing macOS exception handler...",
        "Registered handler for SIGSEGV (Segmentation Fault)",
        "Registered handler for SIGBUS (Bus Error)",
        "Registered handler for SIGILL (Illegal Instruction)",
        "Registered handler for SIGFPE (Floating Point Exception)",
        "Registered handler for SIGABRT (Abort)",
        "macOS exception handler initialized successfully",
        "ERROR ",
        "Signal " + std::to_string(c.sig) + " (" + c.name + ") caught. Creating crash dump at: " + dump,
        " INFO ",
        "Crash dump created successfully at: " + dump,
    };
    std::size_t pos = 0;
    for (const auto& piece : ordered) {
      auto found = text.find(piece, pos);
      EXPECT_NE(found, std::string::npos) << piece << "\n" << text;
      // The search goes on after the piece just found. After a miss the position stays put, so the
      // remaining pieces are still looked for.
      if (found != std::string::npos) pos = found + piece.size();
    }
  }
}

TEST(CrashHandler, ServiceCrashWritesTheSystemDump) {
  if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir root;
  TempDir home;
  std::filesystem::create_directory(root / "Library");
  auto result = run_child({home.path().string(), {"segv", "--service"}, root / "Library"});
  EXPECT_EQ(result.term_signal, SIGSEGV);
  // The path as the child sees it. From outside, the same file lies below the temporary root, for
  // example <root>/Library/..., which is what check_dump reads.
  const std::string dump = "/" + kProductDir + "/Dumps/Quenlowd.dmp";
  EXPECT_EQ(result.stderr_text,
            expected_stderr(SIGSEGV, "SIGSEGV (Segmentation Fault)", dump,
                            "SUCCESS: Crash dump created at: " + dump + "\n"));
  check_dump(root.path().string() + dump, SIGSEGV, "SIGSEGV (Segmentation Fault)", true);
  // The service must not leave anything below HOME, even though HOME is set.
  EXPECT_FALSE(std::filesystem::exists(home / kProductDir));
}

TEST(CrashHandler, SecondInitKeepsTheFirstDumpLocation) {
  TempDir home;
  const std::string log = home / "test.log";
  // With --init-twice the child calls init a second time for the other program, here the service.
  // The dump must still carry the desktop program's name.
  auto result = run_child({home.path().string(), {"segv", "--init-twice", "--log", log}});
  EXPECT_EQ(result.term_signal, SIGSEGV);
  EXPECT_TRUE(std::filesystem::exists(home / (kProductDir + "/Dumps/QuenlowView.dmp")));
  EXPECT_NE(read_file(log).find(" WARN "), std::string::npos);
  EXPECT_NE(read_file(log).find("Exception handler already initialized, context not updated"),
            std::string::npos);
}

TEST(CrashHandler, UnwritableDumpIsReportedAndTheProcessStillDies) {
  struct Case {
    std::string blocker;  // a plain file where a folder should be
    std::string failure;
  };
  // The two blockers stop different steps. A file named Quenlow makes creating the folder fail; a
  // file named Dumps gets past that step and makes opening the dump fail.
  const Case cases[] = {
      {kProductDir, "Failed to create dump directory: Not a directory"},
      {kProductDir + "/Dumps", "Failed to create dump file: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    TempDir home;
    // Only the folders above the blocker are made, so that the blocker itself can be a plain file.
    std::filesystem::create_directories(std::filesystem::path(home / c.blocker).parent_path());
    fixtures::write_file(home / c.blocker, "in the way");
    const std::string log = home / "test.log";
    auto result = run_child({home.path().string(), {"segv", "--log", log}});
    EXPECT_EQ(result.term_signal, SIGSEGV);
    const std::string dump = home / (kProductDir + "/Dumps/QuenlowView.dmp");
    // The frame around the message is the same as on success; only the outcome line differs.
    EXPECT_EQ(result.stderr_text,
              expected_stderr(SIGSEGV, "SIGSEGV (Segmentation Fault)", dump,
                              "ERROR: Failed to create crash dump: " + c.failure + "\n"));
    EXPECT_NE(read_file(log).find("ERROR " ), std::string::npos);
    EXPECT_NE(read_file(log).find("Failed to create crash dump: " + c.failure), std::string::npos);
  }
}

TEST(CrashHandler, CrashWhileHandlingACrashAbortsWithoutASecondDump) {
  TempDir home;
  // The first handler, for SIGBUS, hangs while writing to the full pipe. About 300 ms later the
  // second thread crashes with SIGSEGV while the first crash is still being handled.
  auto result = run_child({home.path().string(), {"double"}, "", /*unread_stderr=*/true});
  // Neither SIGBUS nor SIGSEGV: the nested crash ends the process by abort.
  EXPECT_EQ(result.term_signal, SIGABRT);
  // The first handler is stuck before it reaches the dump, and the second crash does not write one
  // either.
  EXPECT_FALSE(std::filesystem::exists(home / (kProductDir + "/Dumps/QuenlowView.dmp")));
}

}  // namespace
