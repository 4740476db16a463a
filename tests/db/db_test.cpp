// The database file, its pool, the schema and the version bookkeeping.
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/db_user_ids.h"
#include "test_support.h"

namespace {

using storage_test::DatabaseTest;
using storage_test::LogCapture;
using storage_test::open_database;
using fixtures::TempDir;

std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "<popen failed>";
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(DatabaseFile, FirstStartCreatesFolderFileAndSchemaVersion) {
  TempDir dir;
  LogCapture log;
  const auto file = dir.path() / "Data" / "pellis.db";
  auto database = open_database(file, dir.path() / "Assets");
  ASSERT_TRUE(database) << database.error().chain();
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

  auto version = db::get_metadata_version(*database, "schema_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, std::optional<std::string>("1"));
  const auto text = log.text();
  EXPECT_NE(text.find("Initializing notification database at: " + file.string()), std::string::npos);
  EXPECT_NE(text.find("schema_version not found, inserting version 1"), std::string::npos);
  EXPECT_NE(text.find("Schema version 1 applied"), std::string::npos);
  EXPECT_NE(text.find("Database initialized successfully"), std::string::npos);
  db::close(std::move(*database));
}

TEST(DatabaseFile, SecondStartKeepsRowsAndSkipsTheVersionWrite) {
  TempDir dir;
  const auto file = dir.path() / "Data" / "pellis.db";
  {
    auto database = open_database(file, dir.path());
    ASSERT_TRUE(database);
    auto stored = db::store_event_details(*database, storage_test::make_event("inc-1", "jdoe", 1, 10));
    ASSERT_TRUE(stored && *stored);
    db::close(std::move(*database));
  }
  LogCapture log;
  auto database = open_database(file, dir.path());
  ASSERT_TRUE(database) << database.error().chain();
  auto event = db::get_event(*database, "inc-1");
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->has_value());
  EXPECT_TRUE(log.contains("schema_version version 1 unchanged, skipping update"));
  EXPECT_FALSE(log.contains("Schema version 1 applied"));
  db::close(std::move(*database));
}

TEST(DatabaseFile, ForeignOrNonNumericSchemaVersionIsOverwritten) {
  struct Case {
    std::string stored;
    std::string expected_log;
  };
  for (const Case& c : {Case{"2", "schema_version version changed: 2 -> 1, updating"},
                        Case{"0", "schema_version version changed: 0 -> 1, updating"},
                        Case{"abc", "schema_version not found, inserting version 1"},
                        Case{"1.0", "schema_version not found, inserting version 1"},
                        Case{"+-1", "schema_version not found, inserting version 1"}}) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const auto file = dir.path() / "pellis.db";
    {
      auto database = open_database(file, dir.path());
      ASSERT_TRUE(database);
      ASSERT_TRUE(db::set_metadata_version(*database, "schema_version", c.stored));
      db::close(std::move(*database));
    }
    LogCapture log;
    auto database = open_database(file, dir.path());
    ASSERT_TRUE(database);
    EXPECT_EQ(*db::get_metadata_version(*database, "schema_version"),
              std::optional<std::string>("1"));
    EXPECT_TRUE(log.contains(c.expected_log)) << log.text();
    db::close(std::move(*database));
  }
}

TEST(DatabaseFile, DataPathThatCannotBeCreatedFails) {
  TempDir dir;
  fixtures::write_file(dir.path() / "Data", "a file, not a folder");
  auto database = open_database(dir.path() / "Data" / "pellis.db", dir.path());
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().message(), "Failed to create database directory");
}

// A database the service cannot open or cannot write fails start-up, and the error says why in
// its first line.
TEST(DatabaseFile, FileThatCannotBeOpenedOrWrittenFailsThePool) {
  TempDir dir;
  const auto expect_refused = [](const std::filesystem::path& file, const std::string& cause) {
    auto database = open_database(file, file.parent_path());
    ASSERT_FALSE(database) << file;
    EXPECT_EQ(database.error().message().rfind("Failed to create database pool: ", 0), 0u)
        << database.error().message();
    EXPECT_NE(database.error().message().find(cause), std::string::npos)
        << database.error().message();
  };
  std::filesystem::create_directories(dir.path() / "folder" / "pellis.db");  // a folder in its place
  expect_refused(dir.path() / "folder" / "pellis.db", "unable to open database file");
  std::filesystem::create_directories(dir.path() / "text");
  std::ofstream(dir.path() / "text" / "pellis.db") << std::string(8192, 'x');
  expect_refused(dir.path() / "text" / "pellis.db", "file is not a database");

  // Read-only, as after an unclean stop onto a folder that can no longer be written: the file
  // with its -wal and -shm files left behind. (Root ignores file modes: a read-only mount, in a
  // mount namespace of this test's own.)
  const auto ro = dir.path() / "ro";
  std::filesystem::create_directories(ro);
  {
    auto live = open_database(dir.path() / "live" / "pellis.db", dir.path());
    ASSERT_TRUE(live) << live.error().chain();
    ASSERT_TRUE(db::store_event_details(*live, storage_test::make_event("kept", "jdoe", 1, 100)));
    for (const char* name : {"pellis.db", "pellis.db-wal", "pellis.db-shm"}) {
      std::filesystem::copy_file(dir.path() / "live" / name, ro / name);
    }
  }
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  expect_refused(ro / "pellis.db", "readonly");
}

TEST_F(DatabaseTest, MetadataWriteOnAnExistingKeyKeepsOneRow) {
  ASSERT_TRUE(db::set_metadata_version(database(), "pellis_config_version", "5"));
  exec("UPDATE metadata SET updated_at = '2000-01-01 00:00:00' WHERE key = 'pellis_config_version'");
  ASSERT_TRUE(db::set_metadata_version(database(), "pellis_config_version", "6"));
  EXPECT_EQ(*db::get_metadata_version(database(), "pellis_config_version"),
            std::optional<std::string>("6"));
  EXPECT_EQ(query_text("SELECT CAST(COUNT(*) AS TEXT) AS v FROM metadata WHERE key = 'pellis_config_version'"), "1");
  EXPECT_NE(query_text("SELECT updated_at AS v FROM metadata WHERE key = 'pellis_config_version'"),
            "2000-01-01 00:00:00");
  EXPECT_EQ(*db::get_metadata_version(database(), "assets_version"), std::nullopt);
  // A key is a bound value, never part of the statement.
  ASSERT_TRUE(db::set_metadata_version(database(), "x' OR '1'='1", "7"));
  EXPECT_EQ(*db::get_metadata_version(database(), "pellis_config_version"),
            std::optional<std::string>("6"));
}

// The file our code creates is an ordinary SQLite database: the command-line tool sees the four
// tables, the four indexes, the schema version and the WAL journal.
TEST_F(DatabaseTest, CommandLineToolReadsTheFile) {
  const auto file = shell_quote(db_file_.string());
  EXPECT_EQ(run_command("sqlite3 " + file + " 'PRAGMA journal_mode;'"), "wal\n");
  EXPECT_EQ(run_command("sqlite3 " + file +
                        " \"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name;\""),
            "brand_profiles\nevent_templates\nevents\nmetadata\n");
  EXPECT_EQ(run_command("sqlite3 " + file +
                        " \"SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name;\""),
            "idx_events_exemption_expiry\nidx_events_product_type\nidx_events_template_id\n"
            "idx_events_user_id\n");
  EXPECT_EQ(run_command("sqlite3 " + file +
                        " \"SELECT value FROM metadata WHERE key = 'schema_version';\""),
            "1\n");
  EXPECT_EQ(run_command("sqlite3 " + file + " 'PRAGMA synchronous;'"), "2\n")
      << "the tool's own connection uses its default; ours is checked below";
  EXPECT_EQ(run_command("sqlite3 " + file +
                        " \"SELECT sql FROM sqlite_master WHERE name = 'idx_events_exemption_expiry';\""),
            "CREATE INDEX idx_events_exemption_expiry ON events(exemption_expiry_timestamp)\n"
            "    WHERE exemption_expiry_timestamp IS NOT NULL\n");
}

TEST_F(DatabaseTest, ConnectionsUseWalAndSynchronousNormal) {
  auto connection = database().connection();
  ASSERT_TRUE(connection);
  auto stmt = (*connection)->prepare("PRAGMA synchronous");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->int64("synchronous"), 1);  // NORMAL
}

// The driver's per-statement records go to TRACE with the statement text, never the bound values.
TEST_F(DatabaseTest, StatementRecordsAtTraceWithoutBoundValues) {
  logger::reload_level(logger::Level::Trace);
  auto stored = db::store_event_details(database(), storage_test::make_event("inc-secret", "jdoe", 1, 7));
  logger::reload_level(logger::Level::Debug);
  ASSERT_TRUE(stored);
  const auto text = log_.text();
  EXPECT_NE(text.find("INSERT INTO events"), std::string::npos) << text;
  EXPECT_NE(text.find("elapsed="), std::string::npos);
  EXPECT_EQ(text.find("report.pdf"), std::string::npos);
}

// Several threads writing at once through the pool: each write waits for the file's write lock
// instead of failing, and nothing is lost.
TEST_F(DatabaseTest, ConcurrentStoresThroughThePoolAllLand) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto e = storage_test::make_event(fmt::format("t{}-{}", t, i), "jdoe", 1, t * 1000 + i);
        auto stored = db::store_event_details(database(), e);
        if (!stored || !*stored) ++failures;
        auto page = db::get_events_for_user(database(), "jdoe", 0, 0, 5);
        if (!page) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(query_text("SELECT CAST(COUNT(*) AS TEXT) AS v FROM events"), "240");
}

TEST(ConnectionPool, AtMostFiveConnectionsAndWaitersTimeOut) {
  TempDir dir;
  db::sqlite::PoolOptions options;
  options.path = dir.path() / "pool.db";
  options.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool) << pool.error().chain();
  EXPECT_EQ((*pool)->open_connections(), 1u);  // the first one, opened and checked by open()

  std::vector<db::sqlite::PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c) << c.error().chain();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ((*pool)->open_connections(), 5u);
  auto sixth = (*pool)->acquire();
  ASSERT_FALSE(sixth);
  EXPECT_NE(sixth.error().message().find("timed out"), std::string::npos);

  // A connection given back in time serves a waiter.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.pop_back();
  });
  auto waited = (*pool)->acquire();
  giver.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ((*pool)->open_connections(), 5u);
}

// A write far larger than the limit grows the write-ahead log past it; once a checkpoint has
// copied the log into the database, the next write restarts the log and cuts the file back.
TEST(ConnectionPool, WriteAheadLogShrinksBackAfterACheckpoint) {
  constexpr std::uintmax_t kLimit = 4 * 1024 * 1024;
  TempDir dir;
  db::sqlite::PoolOptions options;
  options.path = dir.path() / "pool.db";
  const auto wal = dir.path() / "pool.db-wal";
  auto pool = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool) << pool.error().chain();
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->execute_script(
      "CREATE TABLE big(data BLOB); BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      "  INSERT INTO big SELECT randomblob(4000) FROM n;"
      "COMMIT"));
  EXPECT_GT(std::filesystem::file_size(wal), 2 * kLimit);

  // The commit above also woke the pool's own checkpoint; while that one runs, ours reports
  // busy and copies nothing, so checkpoint until the whole log has been copied back.
  bool copied = false;
  for (int round = 0; round < 1000 && !copied; ++round) {
    auto checkpoint = (*c)->prepare("PRAGMA wal_checkpoint(PASSIVE)", false);
    ASSERT_TRUE(checkpoint);
    ASSERT_TRUE(*checkpoint->step());
    copied = *checkpoint->int64("busy") == 0 &&
             *checkpoint->int64("log") == *checkpoint->int64("checkpointed");
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(copied) << "the write-ahead log was never copied back whole";
  ASSERT_TRUE((*c)->execute_script("INSERT INTO big VALUES (1)"));
  EXPECT_LE(std::filesystem::file_size(wal), kLimit);
  // Every connection of the pool keeps the limit, not only the first one.
  auto second = (*pool)->acquire();
  ASSERT_TRUE(second);
  auto limit = (*second)->prepare("PRAGMA journal_size_limit");
  ASSERT_TRUE(limit);
  ASSERT_TRUE(*limit->step());
  EXPECT_EQ(*limit->int64("journal_size_limit"), 4194304);
}

TEST(ConnectionPool, IdleAndOldConnectionsAreReplaced) {
  TempDir dir;
  db::sqlite::PoolOptions options;
  options.path = dir.path() / "pool.db";
  options.idle_timeout = std::chrono::milliseconds(100);
  auto pool = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->idle_connections(), 1u);
  // The reaper closes the idle connection once its idle time is over.
  for (int i = 0; i < 100 && (*pool)->open_connections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ((*pool)->open_connections(), 0u);

  options.path = dir.path() / "pool2.db";
  options.idle_timeout = std::chrono::seconds(600);
  options.max_lifetime = std::chrono::milliseconds(50);
  auto pool2 = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool2);
  // A temporary table lives only as long as its connection: it marks the first one.
  const std::string_view marked_sql =
      "SELECT COUNT(*) AS n FROM temp.sqlite_master WHERE name = 'first_connection'";
  auto is_marked = [&](db::sqlite::Connection& connection) -> std::int64_t {
    auto stmt = connection.prepare(marked_sql);
    EXPECT_TRUE(stmt);
    if (!stmt) return -1;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    auto n = stmt->int64("n");
    return n ? *n : -1;
  };
  {
    auto c = (*pool2)->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script("CREATE TEMP TABLE first_connection(x)"));
    EXPECT_EQ(is_marked(**c), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  // Given back after its lifetime: closed, and the next borrower gets a new connection.
  auto c = (*pool2)->acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ((*pool2)->open_connections(), 1u);
  EXPECT_EQ(is_marked(**c), 0) << "the connection past its lifetime was handed out again";
}

TEST(ConnectionPool, ConnectionLeftInATransactionIsNotReused) {
  TempDir dir;
  db::sqlite::PoolOptions options;
  options.path = dir.path() / "pool.db";
  auto pool = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script("BEGIN IMMEDIATE"));
  }
  EXPECT_EQ((*pool)->open_connections(), 0u);
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->healthy());
}

// The write-ahead log's checkpoint position, from the WAL index beside the database: the frames
// in the log (mxFrame, in the index header) and how many of them were copied back into the
// database file (nBackfill, in the checkpoint information after the two header copies).
struct WalProgress {
  std::uint32_t frames = 0;
  std::uint32_t backfilled = 0;
};
WalProgress wal_progress(const std::filesystem::path& database) {
  WalProgress out;
  std::ifstream shm(database.string() + "-shm", std::ios::binary);
  char header[100] = {};
  if (!shm.read(header, sizeof(header))) return out;
  std::memcpy(&out.frames, header + 16, 4);
  std::memcpy(&out.backfilled, header + 96, 4);
  return out;
}

// Commits that fill the log past the checkpoint size: the pool copies it back into the database
// file on its own, outside the commits, so the log does not grow for ever.
TEST(ConnectionPool, WriteAheadLogPastTheMarkIsCopiedBack) {
  TempDir dir;
  db::sqlite::PoolOptions options;
  options.path = dir.path() / "pool.db";
  auto pool = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool);
  int rows = 0;
  WalProgress progress;
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (x BLOB)"));
    // Up to the commit that takes the log past the mark, and no further: a later commit would
    // start the log over once it has been copied back.
    while (progress.frames < static_cast<std::uint32_t>(db::sqlite::WAL_CHECKPOINT_PAGES)) {
      ASSERT_TRUE((*c)->execute_script("INSERT INTO t VALUES (zeroblob(3000))"));
      ++rows;
      progress = wal_progress(options.path);
      ASSERT_LT(rows, 10 * db::sqlite::WAL_CHECKPOINT_PAGES) << "the log does not grow";
    }
  }
  for (int i = 0; i < 500 && progress.backfilled < progress.frames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress = wal_progress(options.path);
  }
  EXPECT_EQ(progress.backfilled, progress.frames) << "the log was never copied back";
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  auto count = (*c)->prepare("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step());
  EXPECT_EQ(*count->int64("n"), rows);
}

// The Database puts the user-id hooks on every connection it hands out, over the pool's WAL hook
// (SQLite keeps one): commits through them still leave the copying back to the pool's thread,
// never to the commit itself. The test holds the pool's only connection, so the pool's thread
// cannot copy anything back until it is returned.
TEST(ConnectionPool, UserIdHooksLeaveTheCheckpointToThePool) {
  TempDir dir;
  db::sqlite::PoolOptions options;
  options.path = dir.path() / "pool.db";
  options.max_connections = 1;
  auto pool = db::sqlite::Pool::open(options);
  ASSERT_TRUE(pool);
  db::UserIdCache cache;
  WalProgress progress;
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    db::install_hooks(cache, (*c)->handle(), (*pool)->wal_hook());
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (x BLOB)"));
    for (int rows = 0; progress.frames < static_cast<std::uint32_t>(db::sqlite::WAL_CHECKPOINT_PAGES);
         ++rows) {
      ASSERT_TRUE((*c)->execute_script("INSERT INTO t VALUES (zeroblob(3000))"));
      progress = wal_progress(options.path);
      ASSERT_LT(rows, 10 * db::sqlite::WAL_CHECKPOINT_PAGES) << "the log does not grow";
    }
    EXPECT_EQ(progress.backfilled, 0u) << "the commit copied the log back itself";
  }
  for (int i = 0; i < 500 && progress.backfilled < progress.frames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress = wal_progress(options.path);
  }
  EXPECT_EQ(progress.backfilled, progress.frames) << "the pool's thread never copied the log back";
}

// The stored maps are read from the parser's events without building the JSON document; the
// outcome is the document's, checked here against it for the awkward cases, except that a member
// given twice fails the row when any of its values is not a text (the document keeps only the
// last value and would pass it).
TEST_F(DatabaseTest, StoredMapsReadLikeTheirJsonDocument) {
  auto by_document = [](const std::string& text) -> std::string {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return "not a JSON object";
    std::string out;
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (!it.value().is_string()) return "member \"" + it.key() + "\" is not a string";
      out += it.key() + "=" + it.value().get<std::string>() + ";";
    }
    return out;
  };
  const std::vector<std::string> cases = {
      R"({})",
      R"( { "b" : "2" , "a" : "1" } )",
      R"({"a":"x","a":"y"})",
      R"({"a":1,"a":"y"})",
      R"({"b":"1","a":{},"b":"2","a":"x"})",
      R"({"a":"y","a":[1]})",
      R"({"z":1,"b":{"c":"d"},"a":"x"})",
      R"({"a":{"b":{"c":[1,{"d":"e"}]}},"b":"x"})",
      R"({"k":"\u00e9\n\"\\","e":""})",
      R"({"a":null,"b":true,"c":1.5,"d":-1,"e":18446744073709551615})",
      R"(["a","b"])",
      R"("text")",
      R"({"a":"b"} trailing)",
      R"({"a":"b")",
      R"({"a":"b",})",
      "",
  };
  const std::pair<std::string, std::string> repeated_members[] = {
      {R"({"a":1,"a":"y"})", "member \"a\" is not a string"},
      {R"({"b":"1","a":{},"b":"2","a":"x"})", "member \"a\" is not a string"},
  };
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("m1", "jdoe", 1, 1)));
  for (const auto& text : cases) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec("UPDATE events SET parameters = '" + quoted + "' WHERE incident_id = 'm1'");
    auto event = db::get_event(database(), "m1");
    std::string got;
    if (event) {
      for (const auto& [key, value] : (*event)->parameters) got += key + "=" + value + ";";
    } else {
      const auto chain = event.error().chain();
      const auto at = chain.rfind("\"parameters\": ");
      got = at == std::string::npos ? chain : chain.substr(at + 14);
    }
    const auto repeated = std::find_if(std::begin(repeated_members), std::end(repeated_members),
                                       [&](const auto& c) { return c.first == text; });
    EXPECT_EQ(got, repeated != std::end(repeated_members) ? repeated->second : by_document(text))
        << text;
  }
}

}  // namespace
