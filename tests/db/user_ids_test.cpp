// The distinct stored user ids the history keeps in memory: the set and the hooks on the
// database's connections, on their own (the hooks and the generation count) and through the
// history and deletions (rows written by every kind of writer).
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service/db_user_ids.h"
#include "test_support.h"

namespace {

using storage_test::DatabaseTest;
using fixtures::TempDir;
using storage_test::open_database;

// A write the set did not make itself counts as in flight until its transaction ends; its end
// (commit or rollback) moves the generation on, and a connection's own stores do not count.
TEST(UserIdHooks, UnaccountedWritesAreInFlightUntilTheirTransactionEnds) {
  TempDir dir;
  auto opened = db::initialize(dir.path() / "pellis.db", {}, {});
  ASSERT_TRUE(opened) << opened.error().chain();
  db::UserIdCache cache;
  auto connection = db::sqlite::Connection::open(dir.path() / "pellis.db", std::chrono::seconds(5));
  ASSERT_TRUE(connection) << connection.error().chain();
  db::install_hooks(cache, (*connection)->handle(), {});
  db::install_hooks(cache, (*connection)->handle(), {});  // again on the next hand-out: no change
  const std::string insert =
      "INSERT INTO events (incident_id, user_id, device_id, product_type, event_type, event_name, "
      "template_id, timestamp, action, confidence, parameters, product_context, exemption_status) "
      "VALUES ('{}', '{}', 'd', 1, 1, 'e', 't', 1, 0, 0, '{{}}', '{{}}', 0)";

  const auto generation = cache.generation.load();
  ASSERT_TRUE((*connection)->execute_script("BEGIN"));
  ASSERT_TRUE((*connection)->execute_script(fmt::format(fmt::runtime(insert), "a", "alice")));
  ASSERT_TRUE((*connection)->execute_script(fmt::format(fmt::runtime(insert), "b", "bob")));
  EXPECT_EQ(cache.in_flight.load(), 1) << "one transaction counts once";
  ASSERT_TRUE((*connection)->execute_script("COMMIT"));
  EXPECT_EQ(cache.in_flight.load(), 0);
  EXPECT_EQ(cache.generation.load(), generation + 1);

  ASSERT_TRUE((*connection)->execute_script("BEGIN"));
  ASSERT_TRUE((*connection)->execute_script(fmt::format(fmt::runtime(insert), "c", "carol")));
  EXPECT_EQ(cache.in_flight.load(), 1);
  ASSERT_TRUE((*connection)->execute_script("ROLLBACK"));
  EXPECT_EQ(cache.in_flight.load(), 0);
  EXPECT_EQ(cache.generation.load(), generation + 2);

  {
    db::AccountedWrite accounted;
    ASSERT_TRUE((*connection)->execute_script(fmt::format(fmt::runtime(insert), "d", "dave")));
  }
  EXPECT_EQ(cache.in_flight.load(), 0) << "an accounted write is not counted";
  EXPECT_EQ(cache.generation.load(), generation + 2);

  auto ids = db::scan_user_ids(**connection);
  ASSERT_TRUE(ids) << ids.error().chain();
  EXPECT_EQ(*ids, (std::vector<std::string>{"alice", "bob", "dave"}));
  cache.add("Alice@corp");
  cache.add("alice");
  EXPECT_EQ(cache.filter("alice"), (std::vector<std::string>{"Alice@corp", "alice"}));
  db::close(std::move(*opened));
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

}  // namespace
