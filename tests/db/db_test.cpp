// The database file, its pool, the schema and the version bookkeeping.
#include <stdio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

TEST(DatabaseFile, FileThatCannotBeOpenedFailsThePool) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "pellis.db");  // a folder where the file goes
  auto database = open_database(dir.path() / "pellis.db", dir.path());
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().message(), "Failed to create database pool");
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

// The history keeps the distinct stored user ids in memory. Whatever wrote the rows (a store, a
// statement of another module on a borrowed connection, another connection to the file) and
// whatever was deleted, a listing shows exactly the rows a fresh read of the file would.
TEST_F(DatabaseTest, HistorySeesEveryWriterAndNoOtherUsersRows) {
  auto ids = [&](const std::string& user) {
    std::vector<std::string> out;
    auto page = db::get_events_for_user(database(), user, 0, 0, 100);
    EXPECT_TRUE(page) << page.error().chain();
    if (page) {
      for (const auto& e : *page) out.push_back(e.incident_id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("a1", "CORP\\Alice", 1, 10)));
  EXPECT_EQ(ids("alice"), V{"a1"});  // the set is read from the index here

  // Stores of users the set has not seen.
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("b1", "BOB@corp.example", 1, 20)));
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("b2", "bob", 2, 30)));
  EXPECT_EQ(ids("Bob"), (V{"b2", "b1"}));

  // A repeated delivery that moves an incident to another user.
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("a1", "carol", 1, 10)));
  EXPECT_EQ(ids("alice"), V{});
  EXPECT_EQ(ids("carol"), V{"a1"});

  // A statement of another module on a borrowed connection, in a transaction.
  {
    auto connection = database().connection();
    ASSERT_TRUE(connection);
    auto transaction = db::sqlite::Transaction::begin(**connection, true);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE((*connection)->execute_script(
        "INSERT INTO events SELECT 'd1', 'CORP\\Dave', device_id, product_type, event_type, "
        "event_name, template_id, 40, action, confidence, parameters, product_context, "
        "exemption_status, exemption_justification, exemption_expiry_timestamp, created_at, "
        "updated_at FROM events WHERE incident_id = 'b1'"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(ids("dave"), V{"d1"});
  // ... and one whose transaction rolled back.
  {
    auto connection = database().connection();
    ASSERT_TRUE(connection);
    auto transaction = db::sqlite::Transaction::begin(**connection, true);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE((*connection)->execute_script("UPDATE events SET user_id = 'erin' WHERE incident_id = 'd1'"));
  }
  EXPECT_EQ(ids("dave"), V{"d1"});
  EXPECT_EQ(ids("erin"), V{});

  // Another connection to the file, and a second Database on it. The service never does either
  // (one Database per process, and no other program opens the file), but a listing must not
  // miss their rows.
  exec("UPDATE events SET user_id = 'frank@corp.example' WHERE incident_id = 'b2'");
  EXPECT_EQ(ids("frank"), V{"b2"});
  EXPECT_EQ(ids("bob"), V{"b1"});
  {
    auto second = open_database(db_file_, assets_);
    ASSERT_TRUE(second) << second.error().chain();
    ASSERT_TRUE(db::store_event_details(*second, storage_test::make_event("g1", "CORP\\Gina", 1, 50)));
    db::close(std::move(*second));
  }
  EXPECT_EQ(ids("gina"), V{"g1"});

  // Deletions leave the ids of the deleted rows behind; a later row of another user whose id
  // contains the name is still not listed, and a new row of the same id is.
  ASSERT_TRUE(db::delete_all_events_for_user(database(), "BOB"));
  EXPECT_EQ(ids("bob"), V{});
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("x1", "xbob", 1, 60)));
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("x2", "bob.smith@corp.example", 1, 61)));
  EXPECT_EQ(ids("bob"), V{});
  ASSERT_TRUE(db::delete_event_for_user(database(), "d1", "dave"));
  EXPECT_EQ(ids("dave"), V{});
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("b3", "Bob", 1, 70)));
  EXPECT_EQ(ids("bob"), V{"b3"});
  // Every listing above agrees with the file.
  EXPECT_EQ(query_text("SELECT group_concat(incident_id, ',') AS v FROM "
                       "(SELECT incident_id FROM events ORDER BY incident_id)"),
            "a1,b2,b3,g1,x1,x2");
}

// The same while a writer adds rows of new users on another thread, on connections of the pool
// and on a connection of its own: a listing that starts after a row was committed shows it.
TEST_F(DatabaseTest, HistorySeesRowsCommittedWhileOtherThreadsList) {
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("seed", "seed", 1, 1)));
  constexpr int kRows = 60;
  std::atomic<int> committed{0};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    auto own = db::sqlite::Connection::open(db_file_, std::chrono::seconds(5));
    if (!own) {
      ++failures;
      return;
    }
    for (int i = 1; i <= kRows; ++i) {
      const std::string sql = fmt::format(
          "INSERT INTO events SELECT 'n{0}', 'CORP\\U{0}', device_id, product_type, event_type, "
          "event_name, template_id, {0}, action, confidence, parameters, product_context, "
          "exemption_status, exemption_justification, exemption_expiry_timestamp, created_at, "
          "updated_at FROM events WHERE incident_id = 'seed'",
          i);
      base::Status status;
      if (i % 2 == 0) {
        auto connection = database().connection();
        status = connection ? (*connection)->execute_script(sql) : base::Status(connection.error());
      } else {
        status = (*own)->execute_script(sql);
      }
      if (!status) ++failures;
      committed = i;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int last = 0; last < kRows;) {
        last = committed.load();
        if (last == 0) continue;
        auto page = db::get_events_for_user(database(), fmt::format("u{}", last), 0, 0, 10);
        if (!page || page->size() != 1 || (*page)[0].incident_id != fmt::format("n{}", last)) {
          ++failures;
        }
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

// The stored maps are read from the parser's events without building the JSON document; the
// outcome is the document's, checked here against it for the awkward cases.
// Like the JSON document, except that a member given twice fails the row when any of its values
// is not a text (the document keeps only the last value and would pass it).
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
