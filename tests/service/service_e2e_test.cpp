// The real Quenlowd binary, each run in its own private mount namespace with a temporary folder
// over /Library (see tests/fixtures/isolation.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fixtures::IsolatedProcess;

constexpr auto START_TIMEOUT = 20s;
constexpr auto EXIT_TIMEOUT = 20s;

class ServiceRun {
 public:
  // `before_start` gets the library folder the service will see, before the service starts.
  explicit ServiceRun(std::vector<std::string> args, bool data_blocked = false,
                      const std::function<void(const std::filesystem::path&)>& before_start = {})
      : dir_("quenlow-e2e") {
    std::filesystem::create_directories(dir_.path() / "library");
    std::filesystem::create_directories(dir_.path() / "out");
    if (data_blocked) {
      // A file where the Data folder should go: the folder cannot be created.
      auto product = fixtures::product_dir(dir_.path() / "library");
      std::filesystem::create_directories(product);
      fixtures::write_file(product / "Data", "not a folder");
    }
    if (before_start) before_start(dir_.path() / "library");
    fixtures::IsolatedRun run{dir_.path() / "library", std::nullopt, std::nullopt,
                              dir_.path() / "out"};
    process_ = std::make_unique<IsolatedProcess>(run, QUENLOWD_PATH, args);
  }
  IsolatedProcess& process() { return *process_; }

  int exit_code() {
    auto st = process_->wait(EXIT_TIMEOUT);
    if (!st) {
      ADD_FAILURE() << "Quenlowd did not end; log:\n" << process_->log_text();
      return -1;
    }
    if (!WIFEXITED(*st)) return -1000 - (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0);
    return WEXITSTATUS(*st);
  }

 private:
  fixtures::TempDir dir_;
  std::unique_ptr<IsolatedProcess> process_;
};

// Checks that every text occurs in `log`, each after the previous one.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t pos = 0;
  for (const auto& t : texts) {
    auto found = log.find(t, pos);
    ASSERT_NE(found, std::string::npos) << "missing (in order): " << t << "\nlog:\n" << log;
    pos = found + t.size();
  }
}

using fixtures::count_of;

// The interrupt listener's notes ("Received shutdown signal" from the platform module; the
// background tasks log the same words when the broadcast reaches them).
std::size_t interrupt_notes(const std::string& log) {
  std::size_t n = 0;
  std::size_t from = 0;
  for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string_view line(log.data() + from, end - from);
    if (line.find(" mod.cpp:") != std::string_view::npos &&
        line.ends_with("Received shutdown signal")) {
      ++n;
    }
  }
  return n;
}

// The whole log line that holds `text` ("" when none does).
std::string line_of(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return {};
  auto begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

std::string usage_text() {
  std::string p = QUENLOWD_PATH;
  return "Usage: " + p + " [OPTION]\n" +
         "\nOptions:\n"
         "  --debug                  Run as a console application (debug mode)\n"
         "  -h, --help               Show this help message\n"
         "\nNote:\n"
         "  Portal configuration is provided via PortalAuthInfo messages from the Vantor client.\n"
         "\nExample:\n"
         "  sudo " + p + " --debug\n";
}

const std::vector<std::string> START_RECORDS = {
    "Notification Service Starting",
    "Async runtime created with 4 worker threads",
    "Starting async service initialization",
    "Initializing service components...",
    "Initializing database at: /Library/Application Support/Corvantis/Quenlow/Data/pellis.db",
    // The database's own start, then the defaults (no files in Assets: the built-in ones), then
    // the schema.
    "Initializing notification database at: /Library/Application Support/Corvantis/Quenlow/Data/"
    "pellis.db",
    "Failed to read default templates file /Library/Application Support/Corvantis/Quenlow/Assets/"
    "default_templates.json: ",
    "Loaded 20 default templates from JSON",
    "Failed to read default brand profile file /Library/Application Support/Corvantis/Quenlow/"
    "Assets/default_brand_profile.json: ",
    "Checking database schema...",
    "Database initialized successfully",
    "Initializing Portal client",
    "Creating Portal client (waiting for PortalAuthInfo)",
    "Portal client created successfully",
    "Portal client initialized - waiting for PortalAuthInfo from Vantor",
    "NotificationApp initialized",
    // The six tasks' start records, in their start order.
    "Starting periodic config sync task (interval: 24 hours)",
    "Starting exemption status checker task (interval: 300 seconds)",
    "Starting exemption expiry monitor task",
    "Starting event IPC server: /Library/Application Support/Corvantis/Quenlow/IPC/"
    "Quenlowd-C9D5E3F7.sock",
    "Starting IPC client, will connect to: /Library/Application Support/Corvantis/Quenlow/IPC/",
    "Starting UI IPC server: /Library/Application Support/Corvantis/Quenlow/IPC/",
    "Background tasks started",
    "Service components initialized successfully",
    "Service running, waiting for shutdown signal...",
};

const std::vector<std::string> SHUTDOWN_RECORDS = {
    "Shutdown signal received",
    "Cleaning up service components...",
    "Sending shutdown signal to ",
    "Waiting for ",
    "Background tasks completed",
    "Closing database connection pool",
    "Database closed",
    "Portal client closed",
    "Service components cleanup complete",
    "Notification Service Shutdown Complete",
    "Shutting down async runtime",
    "Async runtime shutdown complete",
};

TEST(ServiceEndToEnd, HelpPrintsUsageAndStartsNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--debug", "-h"}, {"--help", "--debug"}, {"-debug", "--help", "x"}};
  for (const auto& args : cases) {
    ServiceRun run(args);
    EXPECT_EQ(run.exit_code(), 0) << args[0];
    EXPECT_EQ(run.process().stdout_text(), usage_text());
    std::string log = run.process().log_text();
    // Logging and the crash handler come before the arguments.
    EXPECT_NE(log.find("exception handler"), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting Quenlowd as launchd daemon"), std::string::npos);
    EXPECT_EQ(log.find("Notification Service Starting"), std::string::npos);
  }
}

TEST(ServiceEndToEnd, ConsoleModeStartsInOrderAndStopsOnSigint) {
  ServiceRun run({"--debug"});
  ASSERT_TRUE(run.process().wait_for_log("Service running, waiting for shutdown signal...",
                                         START_TIMEOUT))
      << run.process().log_text() << run.process().stderr_text();
  expect_in_order(run.process().log_text(), START_RECORDS);

  // Every thread of the service is named: the main thread, the interrupt listener, 4 workers and
  // the blocking pool; only the log writer keeps the program's name.
  const std::string pid = std::to_string(run.process().pid());
  std::size_t named = 0;
  std::vector<std::string> others;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
    const std::string name = fixtures::read_file(task.path() / "comm");
    if (name == "quenlow-svc\n") {
      ++named;
    } else {
      others.push_back(task.path().filename().string() + ": " + name);
    }
  }
  EXPECT_GE(named, 7u);
#if defined(QUENLOW_THREAD_SANITIZER)
  // ThreadSanitizer's runtime adds a background thread of its own.
  constexpr std::size_t UNNAMED = 2;
#else
  constexpr std::size_t UNNAMED = 1;
#endif
  EXPECT_EQ(others.size(), UNNAMED) << ::testing::PrintToString(others);
  EXPECT_EQ(fixtures::read_file("/proc/" + pid + "/task/" + pid + "/comm"), "quenlow-svc\n");
  ASSERT_TRUE(run.process().wait_for_log("Config sync task: Failed to fetch/store config",
                                         START_TIMEOUT));

  run.process().send_signal(SIGINT);
  EXPECT_EQ(run.exit_code(), 0);
  std::string log = run.process().log_text();
  expect_in_order(log, SHUTDOWN_RECORDS);
  // The daemon mode's note (the background tasks log their own "Received shutdown signal").
  for (const auto& line : fixtures::split_lines(log)) {
    EXPECT_TRUE(line.find("Received shutdown signal") == std::string::npos ||
                line.find(" mod.cpp:") == std::string::npos)
        << "console mode prints: " << line;
  }
  // The daily configuration sync ran its first fetch at once (no credentials yet: it fails and
  // waits for the next day) and ended with the shutdown.
  EXPECT_NE(log.find("Starting periodic config sync task (interval: 24 hours)"), std::string::npos);
  EXPECT_NE(log.find(std::string("Config sync task: Failed to fetch/store config: ") +
                     "No HTTP client available - waiting for access token"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Config sync task: Received shutdown signal, exiting"), std::string::npos);
  EXPECT_EQ(run.process().stdout_text(),
            "Starting Quenlowd in debug mode (console application)\n"
            "Press Ctrl+C to stop...\n"
            "\nReceived Ctrl+C, shutting down...\n"
            "Debug mode shutdown complete\n");
}

TEST(ServiceEndToEnd, ModeArgumentsAreExact) {
  struct Case {
    std::vector<std::string> args;
    bool console;
  };
  const Case cases[] = {{{}, false}, {{"-d"}, false}, {{"--Debug"}, false}, {{"-debug"}, true},
                        {{"extra", "--debug"}, true}};
  for (const auto& c : cases) {
    ServiceRun run(c.args);
    ASSERT_TRUE(run.process().wait_for_log("Service running", START_TIMEOUT))
        << run.process().log_text();
    run.process().send_signal(SIGINT);
    EXPECT_EQ(run.exit_code(), 0);
    std::string log = run.process().log_text();
    if (c.console) {
      EXPECT_EQ(log.find("Starting Quenlowd as launchd daemon"), std::string::npos);
      EXPECT_NE(run.process().stdout_text().find("Press Ctrl+C to stop..."), std::string::npos);
    } else {
      EXPECT_EQ(run.process().stdout_text(), "") << "daemon mode writes nothing to stdout";
      expect_in_order(log, {"Starting Quenlowd as launchd daemon", "Notification Service Starting",
                            "Received shutdown signal", "Shutdown signal received",
                            "Notification Service Shutdown Complete"});
      // The run mode's notes come from the platform layer, the failure record from main.
      EXPECT_NE(line_of(log, "Starting Quenlowd as launchd daemon").find(" mod.cpp:"),
                std::string::npos);
      EXPECT_NE(line_of(log, "Received shutdown signal").find(" mod.cpp:"), std::string::npos);
    }
  }
}

// The second interrupt is noted like the first, and changes nothing: one shutdown. Start-up is
// held on a lock of the database file meanwhile, so both notes come before the service can end.
TEST(ServiceEndToEnd, SecondSigintDuringShutdownChangesNothing) {
  sqlite3* holder = nullptr;
  bool locked = false;
  ServiceRun run({}, false, [&](const std::filesystem::path& library) {
    const auto data = fixtures::product_dir(library) / "Data";
    std::filesystem::create_directories(data);
    if (sqlite3_open((data / "pellis.db").c_str(), &holder) != SQLITE_OK) return;
    locked = sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  });
  ASSERT_TRUE(locked);
  ASSERT_TRUE(run.process().wait_for_log("Initializing notification database", START_TIMEOUT));
  run.process().send_signal(SIGINT);
  ASSERT_TRUE(run.process().wait_for_log("Received shutdown signal", START_TIMEOUT));
  run.process().send_signal(SIGINT);
  for (int i = 0; i < 2000 && interrupt_notes(run.process().log_text()) < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(run.exit_code(), 0);
  std::string log = run.process().log_text();
  EXPECT_EQ(interrupt_notes(log), 2u) << log;
  EXPECT_EQ(count_of(log, "Shutdown signal received"), 1u);
  EXPECT_EQ(count_of(log, "Notification Service Shutdown Complete"), 1u);
  expect_in_order(log, SHUTDOWN_RECORDS);
}

// An interrupt that comes while start-up is still running waits in the channel: start-up
// completes and the ordered shutdown follows at once.
TEST(ServiceEndToEnd, SigintDuringStartUpIsNotLost) {
  ServiceRun run({});
  // The listener is installed before this first record of the runtime.
  ASSERT_TRUE(run.process().wait_for_log("Notification Service Starting", START_TIMEOUT));
  run.process().send_signal(SIGINT);
  EXPECT_EQ(run.exit_code(), 0);
  std::string log = run.process().log_text();
  expect_in_order(log, START_RECORDS);
  expect_in_order(log, SHUTDOWN_RECORDS);
}

TEST(ServiceEndToEnd, SigtermEndsAtOnceWithoutShutdown) {
  ServiceRun run({"--debug"});
  ASSERT_TRUE(run.process().wait_for_log("Service running", START_TIMEOUT));
  run.process().send_signal(SIGTERM);
  EXPECT_EQ(run.exit_code(), -1000 - SIGTERM);
  std::string log = run.process().log_text();
  EXPECT_EQ(log.find("Cleaning up service components..."), std::string::npos);
  EXPECT_EQ(log.find("Closing database connection pool"), std::string::npos);
  EXPECT_EQ(run.process().stdout_text().find("Debug mode shutdown complete"), std::string::npos);
}

TEST(ServiceEndToEnd, DataFolderThatCannotBeCreatedFailsStartUp) {
  ServiceRun run({"--debug"}, /*data_blocked=*/true);
  EXPECT_EQ(run.exit_code(), 1);
  std::string log = run.process().log_text();
  expect_in_order(log, {"Initializing service components...",
                        "Initializing database at: ",
                        "Initializing notification database at: ",
                        "ERROR", "Failed to initialize service components: Failed to create database directory\n",
                        "Shutting down async runtime",
                        "Async runtime shutdown complete",
                        "ERROR", "Service error: Failed to create database directory\n"});
  EXPECT_NE(line_of(log, "Service error: ").find(" main.cpp:"), std::string::npos);
  EXPECT_EQ(log.find("Background tasks started"), std::string::npos);
  EXPECT_EQ(log.find("Portal client"), std::string::npos);
  EXPECT_EQ(run.process().stdout_text().find("Debug mode shutdown complete"), std::string::npos);
}

// The isolation later end-to-end tests rely on: inside the namespace /Library is the temporary
// folder, and an unchanged program reaches the fake portal by its name over verified TLS.
TEST(IsolatedRunFixture, LibraryIsPrivateAndThePortalIsReachableByName) {
  fixtures::TempDir dir("quenlow-isolation");
  auto pki = fixtures::make_test_pki(dir.path());
  fixtures::FakePortal portal(pki);
  fixtures::write_file(dir.path() / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
  std::filesystem::create_directories(dir.path() / "library");
  fixtures::IsolatedRun run{dir.path() / "library", dir.path() / "hosts", pki.ca_bundle, dir.path()};
  IsolatedProcess p(
      run, "/bin/sh",
      {"-c",
       "touch /Library/marker && /usr/bin/python3 -c 'import sys, urllib.request; "
       "print(urllib.request.urlopen(sys.argv[1]).status, end=\"\")' \"$0\"",
       portal.base_url() + fixtures::FakePortal::CONFIG_PATH});
  auto st = p.wait(EXIT_TIMEOUT);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.stderr_text();
  EXPECT_EQ(p.stdout_text(), "200");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "library" / "marker"));
  EXPECT_FALSE(std::filesystem::exists("/Library/marker"));
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].path, fixtures::FakePortal::CONFIG_PATH);
}

// Nothing of an isolated run shows on the machine: no /Library appears where there was none.
TEST(IsolatedRunFixture, LeavesNoLibraryFolderOnTheMachine) {
  const bool had_library = std::filesystem::exists("/Library");
  fixtures::TempDir dir("quenlow-isolation");
  std::filesystem::create_directories(dir / "library");
  fixtures::IsolatedRun run{dir / "library", std::nullopt, std::nullopt, dir.path()};
  IsolatedProcess p(run, "/bin/sh", {"-c", "touch /Library/marker"});
  auto st = p.wait(EXIT_TIMEOUT);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(dir / "library" / "marker"));
  EXPECT_EQ(std::filesystem::exists("/Library"), had_library);
}

}  // namespace
