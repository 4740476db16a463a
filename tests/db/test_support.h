// Shared pieces of the storage tests: a temporary folder per test, a database in it, direct SQL
// on the same file, and a view of the log records written during the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logger/logger.h"
#include "service/config.h"
#include "service/db.h"
#include "service/db_sqlite.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace storage_test {

using fixtures::TempDir;

// Opens the database with the defaults of `assets_dir`, as start-up does with the Assets folder.
inline base::Result<db::Database> open_database(const std::filesystem::path& file,
                                                const std::filesystem::path& assets_dir) {
  return db::initialize(file, config::load_default_templates(assets_dir),
                        config::load_default_brand_profile(assets_dir));
}

using fixtures::LogCapture;

// A fresh database in a temporary folder (with an empty Assets folder: built-in defaults).
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_ = dir_.path() / "Assets";
    std::filesystem::create_directories(assets_);
    db_file_ = dir_.path() / "Data" / "pellis.db";
    auto database = open_database(db_file_, assets_);
    ASSERT_TRUE(database) << database.error().chain();
    database_.emplace(std::move(*database));
  }
  void TearDown() override {
    if (database_) db::close(std::move(*database_));
  }

  db::Database& database() { return *database_; }

  // Direct SQL on the same file, for set-up and checks the service's statements do not offer.
  void exec(const std::string& sql) {
    auto connection = db::sqlite::Connection::open(db_file_, std::chrono::seconds(5));
    ASSERT_TRUE(connection) << connection.error().chain();
    auto status = (*connection)->execute_script(sql);
    ASSERT_TRUE(status) << sql << ": " << status.error().chain();
  }
  std::string query_text(const std::string& sql) {
    auto connection = db::sqlite::Connection::open(db_file_, std::chrono::seconds(5));
    if (!connection) return "<open failed>";
    auto stmt = (*connection)->prepare(sql);
    if (!stmt) return "<prepare failed: " + stmt.error().chain() + ">";
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    auto value = stmt->text("v");
    return value ? *value : "<" + value.error().chain() + ">";
  }

  LogCapture log_;
  TempDir dir_;
  std::filesystem::path assets_;
  std::filesystem::path db_file_;
  std::optional<db::Database> database_;
};

inline db::EventDetails make_event(std::string id, std::string user, std::int32_t product_type,
                                   std::int64_t timestamp) {
  db::EventDetails e;
  e.incident_id = std::move(id);
  e.user_id = std::move(user);
  e.device_id = "device-1";
  e.product_type = product_type;
  e.event_type = product_type == 3 ? 1000 : 1;
  e.event_name = product_type == 3 ? "VANTOR_EVENT_TYPE_HIGH_CPU" : "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE";
  e.template_id = "tpl-1";
  e.timestamp = timestamp;
  e.action = 2;
  e.confidence = 3;
  e.parameters = {{"file_name", "report.pdf"}, {"app_name", "Chrome"}};
  e.product_context = {{"policy", "p-1"}};
  return e;
}

}  // namespace storage_test
