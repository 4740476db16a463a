// The real Quenlowd binary, isolated, stopped while incidents flow: an interrupt while fifty
// plug-ins write, and a kill in the middle of storing. Nothing the service took may be lost, and
// the database must open clean afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pellis/incident.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/sample_incidents.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
using fixtures::DesktopClient;
namespace vantor = pellis::vantor;

constexpr auto LIMIT = 20s;
constexpr int PLUGINS = 50;

using fixtures::count_of;

std::string incident(const std::string& id) {
  return test_support::high_cpu_incident(id).SerializeAsString();
}

// What the database file holds once no service has it open.
struct Stored {
  std::string integrity;
  std::set<std::string> ids;
};

Stored read_database(const std::filesystem::path& file) {
  Stored out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  auto each_row = [&](const char* sql, auto on_row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      out.integrity = std::string("cannot query: ") + sqlite3_errmsg(db);
      return;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      on_row(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  };
  each_row("PRAGMA integrity_check", [&](const char* text) { out.integrity += text; });
  each_row("SELECT incident_id FROM events", [&](const char* id) { out.ids.insert(id); });
  sqlite3_close(db);
  return out;
}

// The ids of `wanted` missing from `stored`, for the failure message.
std::string missing_from(const std::vector<std::string>& wanted, const std::set<std::string>& stored) {
  std::string missing;
  std::size_t count = 0;
  for (const auto& id : wanted) {
    if (stored.count(id) != 0U) continue;
    if (++count <= 20) missing.append(id).append(" ");
  }
  return count == 0 ? std::string() : std::to_string(count).append(" missing: ").append(missing);
}

// A writer outside the service holding the database's write lock: the service's stores wait for
// it (within their busy timeout of 5 s), and the incidents it reads meanwhile queue up behind them.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Polls the log until it holds `count` copies of one of `texts`.
bool wait_for_any(const fixtures::IsolatedProcess& process, const std::vector<std::string>& texts,
                  std::size_t count = 1) {
  for (auto end = std::chrono::steady_clock::now() + LIMIT; std::chrono::steady_clock::now() < end;) {
    const std::string log = process.log_text();
    for (const auto& text : texts) {
      if (count_of(log, text) >= count) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Service {
 public:
  Service() : dir_("quenlow-faults") { std::filesystem::create_directories(dir_ / "library"); }

  fixtures::IsolatedProcess& start() {
    const auto out = dir_ / std::string("out-").append(std::to_string(++runs_));
    std::filesystem::create_directories(out);
    process_.reset();
    process_ = std::make_unique<fixtures::IsolatedProcess>(
        fixtures::IsolatedRun{dir_ / "library", std::nullopt, std::nullopt, out}, QUENLOWD_PATH,
        std::vector<std::string>{"--debug"});
    return *process_;
  }
  std::filesystem::path event_socket() const {
    return fixtures::product_dir(dir_ / "library") / "IPC" / "Quenlowd-C9D5E3F7.sock";
  }
  std::filesystem::path ui_socket() const { return fixtures::ui_socket_path(dir_ / "library"); }
  std::filesystem::path database() const {
    return fixtures::product_dir(dir_ / "library") / "Data" / "pellis.db";
  }

 private:
  fixtures::TempDir dir_;
  int runs_ = 0;
  std::unique_ptr<fixtures::IsolatedProcess> process_;
};

// Plug-ins that write incidents, one connection each, until the service stops taking them.
// Each waits for the service to end its connection: an orderly end means the service read the
// whole frame, so the incident is one the service took.
class Plugins {
 public:
  Plugins(std::filesystem::path socket, int count) {
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([this, socket, t] {
        for (int i = 0;; ++i) {
          auto plugin = DesktopClient::connect(socket, 0ms);
          if (!plugin) return;  // nobody listens any more
          std::string id = "p";
          id.append(std::to_string(t)).append("-").append(std::to_string(i));
          if (!plugin->send(vantor::IPC_MESSAGE_TYPE_INCIDENT, incident(id))) continue;
          const DesktopClient::End end = plugin->wait_end(LIMIT);
          std::lock_guard lock(mutex_);
          if (end == DesktopClient::End::ReadAll) taken_.push_back(id);
          if (end == DesktopClient::End::Unread) ++refused_;
          if (end == DesktopClient::End::NotYet || end == DesktopClient::End::Data) ++odd_;
        }
      });
    }
  }
  ~Plugins() { join(); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  int refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  int odd() const {
    std::lock_guard lock(mutex_);
    return odd_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> taken_;
  int refused_ = 0;
  int odd_ = 0;
  std::vector<std::thread> threads_;
};

// An interrupt while fifty plug-ins write: the service stops in order with status 0, and every
// incident whose frame it read in full is in the database, which opens clean. Storage is held
// up around the interrupt, so incidents already read are still waiting to be stored when it
// comes.
TEST(ServiceFaults, InterruptWhileFiftyPluginsWriteKeepsEveryIncidentRead) {
  Service service;
  auto& process = service.start();
  ASSERT_TRUE(process.wait_for_log("Event IPC server listening (secured) at ", LIMIT))
      << process.log_text();

  Plugins plugins(service.event_socket(), PLUGINS);
  for (auto end = std::chrono::steady_clock::now() + LIMIT;
       std::chrono::steady_clock::now() < end &&
       count_of(process.log_text(), "Successfully stored incident p") < 300;) {
    std::this_thread::sleep_for(20ms);
  }
  WriteLock storage_held(service.database());
  ASSERT_TRUE(storage_held.held());
  std::this_thread::sleep_for(300ms);
  process.send_signal(SIGINT);
  // Storage resumes once the service is stopping: its runtime shutting down, or its event
  // server waiting for what it read.
  EXPECT_TRUE(wait_for_any(process, {"Shutting down async runtime", "Event IPC server waiting for"}))
      << process.log_text();
  storage_held.release();
  auto status = process.wait(LIMIT);
  plugins.join();
  ASSERT_TRUE(status && WIFEXITED(*status)) << process.log_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << process.log_text();

  // The orderly path, step by step.
  const std::string log = process.log_text();
  std::size_t at = 0;
  for (const char* record :
       {"Shutdown signal received", "Sending shutdown signal to 6 background tasks",
        "Event IPC server stopped", "Background tasks completed",
        "Async runtime shutdown complete"}) {
    const auto found = log.find(record, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << record << "\n" << log;
    at = found;
  }

  const std::vector<std::string> taken = plugins.taken();
  EXPECT_GE(taken.size(), 300U);
  EXPECT_EQ(plugins.odd(), 0) << "a connection neither ended in order nor reset";
  const Stored stored = read_database(service.database());
  EXPECT_EQ(stored.integrity, "ok");
  EXPECT_EQ(missing_from(taken, stored.ids), "") << "incidents read by the service and lost";
}

// A kill in the middle of storing: every incident the desktop client saw a notice for (the
// notice goes out after the row is committed) is in the database after a restart, and the file
// opens clean.
TEST(ServiceFaults, KillWhileStoringKeepsEveryCommittedIncident) {
  Service service;
  {
    auto& process = service.start();
    ASSERT_TRUE(process.wait_for_log("Event IPC server listening (secured) at ", LIMIT))
        << process.log_text();
    auto desktop = DesktopClient::connect(service.ui_socket(), LIMIT);
    ASSERT_TRUE(desktop) << process.log_text();
    ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT));

    Plugins plugins(service.event_socket(), PLUGINS);
    std::vector<std::string> noticed;
    while (noticed.size() < 300) {
      auto notice =
          desktop->read_message<ui::AlertDisplayInfo>(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT);
      ASSERT_TRUE(notice) << process.log_text();
      noticed.push_back(notice->incident_id());
    }
    process.send_signal(SIGKILL);
    // What the service wrote before it died is still in the socket.
    while (auto notice = desktop->read_message<ui::AlertDisplayInfo>(
               vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) {
      noticed.push_back(notice->incident_id());
    }
    auto status = process.wait(LIMIT);
    plugins.join();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    // The restarted service opens the file and runs; an interrupt ends it normally.
    auto& again = service.start();
    // Both runs write the same log file.
    ASSERT_TRUE(wait_for_any(again, {"Service running, waiting for shutdown signal..."}, 2))
        << again.log_text();
    again.send_signal(SIGINT);
    auto second = again.wait(LIMIT);
    ASSERT_TRUE(second && WIFEXITED(*second)) << again.log_text();
    EXPECT_EQ(WEXITSTATUS(*second), 0) << again.log_text();

    const Stored stored = read_database(service.database());
    EXPECT_EQ(stored.integrity, "ok");
    EXPECT_EQ(missing_from(noticed, stored.ids), "") << "notices sent for incidents not stored";
  }
}

}  // namespace
