// Stored incidents: the row codec, the user match of the history and the deletions, the
// timestamp bounds, the repeated delivery and the exemption queries.
#include <algorithm>
#include <set>

#include "test_support.h"

namespace {

using storage_test::DatabaseTest;
using storage_test::make_event;

// Checks how incidents are stored, matched to a user, paged, deleted and carried through exemption
// changes, by writing rows through the db functions and comparing what comes back. States that a
// normal store would not produce, such as old dates or undecodable columns, are forced in with raw
// SQL through exec. page_ids reads a page along two paths and demands the same result, so the
// paging and matching tests cover both. listed sees the table through the user match, while
// remaining sees it whole, which is how a deletion that took too much or too little shows up.
// Loops that reuse incident ids must empty the table first.
class EventsTest : public DatabaseTest {
 protected:
  // Accepts both an insert and an update of an existing row, since only the success of the call is
  // checked, not the flag inside it. A failed ASSERT leaves this helper only; the calling test
  // carries on.
  void store(const db::EventDetails& e) {
    auto stored = db::store_event_details(database(), e);
    ASSERT_TRUE(stored) << stored.error().chain();
  }
  // The incident ids of one history page, in the order read. The history's own reading, keys
  // first and then the rows of the keys one by one, must come to the same rows in the same order.
  std::vector<std::string> page_ids(const std::string& user, std::int64_t lo, std::int64_t hi,
                                    std::int32_t limit) {
    // The bounds and the limit go unchanged to both reading paths, so a difference between the two
    // lists can only come from the reading itself. EXPECT is used here because ASSERT cannot
    // return from a function that yields a value.
    auto events = db::get_events_for_user(database(), user, lo, hi, limit);
    EXPECT_TRUE(events) << events.error().chain();
    std::vector<std::string> ids;
    if (events) {
      for (const auto& e : *events) ids.push_back(e.incident_id);
    }
    auto listing = db::EventListing::open(database(), user);
    EXPECT_TRUE(listing) << listing.error().chain();
    if (!listing) return ids;
    auto keys = listing->keys(lo, hi, limit);
    EXPECT_TRUE(keys) << keys.error().chain();
    std::vector<std::string> by_key;
    // After a failed key read the loop runs over an empty vector instead of dereferencing the
    // error; by_key then stays empty and the comparison below also fails if the first path found
    // rows.
    for (const db::EventKey& key : keys ? *keys : std::vector<db::EventKey>{}) {
      auto names = listing->names(key);
      auto row = listing->event(key);
      // Two levels are tested for each lookup: the outer one says that the query worked, the inner
      // one that the key still has a row. Both must hold before anything is dereferenced.
      EXPECT_TRUE(names && *names && row && *row);
      if (names && *names && row && *row) {
        by_key.push_back((*row)->incident_id);
        // The key and the short names record are read separately from the full row, so their
        // shared fields are compared one by one to prove that they describe the same incident.
        EXPECT_EQ(key.timestamp, (*row)->timestamp);
        EXPECT_EQ((*names)->incident_id, (*row)->incident_id);
        EXPECT_EQ((*names)->template_id, (*row)->template_id);
        EXPECT_EQ((*names)->event_name, (*row)->event_name);
      }
    }
    EXPECT_EQ(by_key, ids);
    return ids;
  }
  std::set<std::string> listed(const std::string& user) {
    auto ids = page_ids(user, 0, 0, 1000);
    return {ids.begin(), ids.end()};
  }
  // Reads ids straight from the table with no user filter, so rows that belong to other users
  // count too. The loop ends when step yields false, after the last row.
  std::set<std::string> remaining() {
    std::set<std::string> ids;
    auto connection = database().connection();
    auto stmt = (*connection)->prepare("SELECT incident_id FROM events");
    while (*stmt->step()) ids.insert(*stmt->text("incident_id"));
    return ids;
  }
};

TEST_F(EventsTest, StoreAndReadBackEveryField) {
  auto e = make_event("inc-1", "CORP\\JDoe", 1, 1700000000);
  e.exemption_status = pellis::EXEMPTION_STATUS_PENDING;
  e.exemption_justification = "needed for work";
  e.exemption_expiry_timestamp = 1800000000;
  auto first = db::store_event_details(database(), e);
  ASSERT_TRUE(first);
  // True means that a new row was inserted; a repeated delivery of the same id yields false, as
  // the next test shows.
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*db::event_exists(database(), "inc-1"));
  EXPECT_FALSE(*db::event_exists(database(), "inc-2"));

  auto read = db::get_event(database(), "inc-1");
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, e);
  EXPECT_EQ(*db::get_event(database(), "missing"), std::nullopt);
  // Pins the stored text itself, not just the round trip: compact JSON with app_name before
  // file_name.
  EXPECT_EQ(query_text("SELECT parameters AS v FROM events"),
            R"({"app_name":"Chrome","file_name":"report.pdf"})");
}

// A repeated delivery updates what the plug-in sent and keeps the exemption state and
// created_at. A replace of the whole row would wipe the approved exemption.
TEST_F(EventsTest, RepeatedDeliveryKeepsExemptionStateAndCreatedAt) {
  store(make_event("inc-1", "jdoe", 1, 100));
  auto updated = db::update_exemption_status(database(), "inc-1", pellis::EXEMPTION_STATUS_APPROVED,
                                             "business need", 5000);
  ASSERT_TRUE(updated && updated->has_value());
  // SQLite's usual timestamps have a resolution of one second, and this test can finish within
  // one. Backdating both columns makes a refreshed updated_at and an untouched created_at visible
  // without sleeping.
  exec("UPDATE events SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 00:00:00'");

  auto again = make_event("inc-1", "jdoe", 1, 200);
  again.device_id = "device-2";
  again.parameters = {{"file_name", "other.doc"}};
  // The delivery carries a status different from the approved one in the row, so the check below
  // would fail if the update copied the exemption columns.
  again.exemption_status = pellis::EXEMPTION_STATUS_UNSPECIFIED;
  auto stored = db::store_event_details(database(), again);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  auto row = *db::get_event(database(), "inc-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device_id, "device-2");
  EXPECT_EQ(row->timestamp, 200);
  EXPECT_EQ(row->parameters, again.parameters);
  EXPECT_EQ(row->exemption_status, pellis::EXEMPTION_STATUS_APPROVED);
  EXPECT_EQ(row->exemption_justification, "business need");
  EXPECT_EQ(row->exemption_expiry_timestamp, std::optional<std::int64_t>(5000));
  EXPECT_EQ(query_text("SELECT created_at AS v FROM events"), "2001-01-01 00:00:00");
  EXPECT_NE(query_text("SELECT updated_at AS v FROM events"), "2001-01-01 00:00:00");
  EXPECT_EQ(query_text("SELECT CAST(COUNT(*) AS TEXT) AS v FROM events"), "1");
  EXPECT_TRUE(log_.contains("Updated existing EventDetails for incident_id: inc-1"));
}

// The user match, for the listing, the single and the bulk deletion and the ownership check.
// "_" and "%" in a name are ordinary characters: j_doe is not jxdoe, j% is nobody else.
struct MatchCase {
  std::string user;
  std::vector<std::string> matching;  // stored ids the user owns
};

// Near misses surround the name jdoe: a longer name ending in it (xjdoe), one starting with it
// (jdoe.smith@corp), and one with it in the domain position (jdoe\other). The last two entries
// have an empty name part and must match none of the callers below.
const std::vector<std::string> kStoredUsers = {
    "DOMAIN\\JDoe", "JDoe@corp",  "jdoe",         "xjdoe",      "jdoe.smith@corp",
    "jxdoe",        "jxdoe@corp", "CORP\\jxdoe",  "j_doe",      "j%@corp",
    "DOMAIN\\ÄDoe", "ädoe",       "jdoe\\other",  "@corp",      "x\\"};

// For ÄDOE the caller's name becomes ädoe, which equals the stored ädoe. The stored DOMAIN\ÄDoe
// folds only its ASCII letters, keeps the capital Ä, and so does not match.
const std::vector<MatchCase> kMatchCases = {
    {"jdoe", {"DOMAIN\\JDoe", "JDoe@corp", "jdoe"}},
    {"JDOE", {"DOMAIN\\JDoe", "JDoe@corp", "jdoe"}},
    {"j_doe", {"j_doe"}},
    {"j%", {"j%@corp"}},
    {"jxdoe", {"jxdoe", "jxdoe@corp", "CORP\\jxdoe"}},
    // Stored ids fold ASCII letters only; the caller's name is lower-cased fully.
    {"ÄDOE", {"ädoe"}},
    {"nobody", {}},
};

// Deriving the incident id from the stored user lets the expected sets be built from names alone;
// distinct spellings give distinct ids.
std::string id_for(const std::string& user) { return "inc:" + user; }

TEST_F(EventsTest, UserMatchListsDeletesAndOwnsTheSameRows) {
  for (const auto& c : kMatchCases) {
    SCOPED_TRACE(c.user);
    // The ids are the same in each case, so leftover rows would turn the stores below into updates
    // and hide what the previous case deleted.
    exec("DELETE FROM events");
    for (std::size_t i = 0; i < kStoredUsers.size(); ++i) {
      store(make_event(id_for(kStoredUsers[i]), kStoredUsers[i], 1, 100 + static_cast<int>(i)));
    }
    store(make_event("vantor-of-someone-else", "someone.else@corp", 3, 50));

    std::set<std::string> expected = {"vantor-of-someone-else"};
    for (const auto& u : c.matching) expected.insert(id_for(u));
    EXPECT_EQ(listed(c.user), expected);

    // user_matches takes a name that is already lower-cased, whereas event_belongs_to_user and the
    // deletions take the caller's spelling as it is.
    const std::string lowered = db::lowercase_user_id(c.user);
    for (const auto& stored : kStoredUsers) {
      const bool owns = std::find(c.matching.begin(), c.matching.end(), stored) != c.matching.end();
      EXPECT_EQ(db::user_matches(stored, lowered), owns) << stored;
      EXPECT_EQ(db::event_belongs_to_user(make_event("x", stored, 1, 1), c.user), owns) << stored;
      EXPECT_TRUE(db::event_belongs_to_user(make_event("x", stored, 3, 1), c.user)) << stored;
      // Each attempt targets one row, so a refusal for one stored user does not affect the next.
      // The owned rows are gone after this loop, which is why the table is filled again before the
      // bulk deletion.
      auto deleted = db::delete_event_for_user(database(), id_for(stored), c.user);
      EXPECT_EQ(static_cast<bool>(deleted), owns) << stored;
      if (!owns) {
        EXPECT_EQ(deleted.error().message(),
                  "No incident found with incident_id: " + id_for(stored) + " for user_id: " + c.user);
      }
    }
    // Experience-monitoring incidents belong to every user.
    EXPECT_TRUE(db::delete_event_for_user(database(), "vantor-of-someone-else", c.user));

    // Bulk deletion removes the same rows.
    exec("DELETE FROM events");
    for (std::size_t i = 0; i < kStoredUsers.size(); ++i) {
      store(make_event(id_for(kStoredUsers[i]), kStoredUsers[i], 1, 100 + static_cast<int>(i)));
    }
    store(make_event("vantor-of-someone-else", "someone.else@corp", 3, 50));
    ASSERT_TRUE(db::delete_all_events_for_user(database(), c.user));
    // The expected remainder leaves out the vantor row on purpose: bulk deletion removes
    // experience-monitoring incidents along with the user's own. For "nobody" the 15 user rows
    // stay and only that one goes.
    std::set<std::string> left;
    for (const auto& stored : kStoredUsers) left.insert(id_for(stored));
    for (const auto& u : c.matching) left.erase(id_for(u));
    EXPECT_EQ(remaining(), left);
  }
}

// Deleting everything is a success even when nothing matches, but deleting one named incident that
// is absent is a NotFound error. Messages and log lines keep the caller's spelling, JDoe, not the
// lower-cased form.
TEST_F(EventsTest, DeleteAllWithNoRowsSucceedsAndLogsZero) {
  store(make_event("other", "someone", 1, 10));
  ASSERT_TRUE(db::delete_all_events_for_user(database(), "JDoe"));
  EXPECT_TRUE(log_.contains("Deleted 0 incidents for user_id: JDoe"));
  EXPECT_EQ(remaining(), std::set<std::string>{"other"});
  auto missing = db::delete_event_for_user(database(), "nope", "JDoe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No incident found with incident_id: nope for user_id: JDoe");
  EXPECT_EQ(missing.error().code(), base::Code::NotFound);
}

TEST_F(EventsTest, TimestampBoundsAndNewestFirst) {
  // User rows and experience-monitoring rows interleaved in time, plus another user's rows.
  store(make_event("u100", "jdoe", 1, 100));
  store(make_event("v200", "other", 3, 200));
  store(make_event("u300", "CORP\\jdoe", 2, 300));
  store(make_event("x350", "other", 1, 350));
  store(make_event("v400", "other", 3, 400));
  store(make_event("u500", "jdoe@corp", 1, 500));

  auto ids = [&](std::int64_t lo, std::int64_t hi, std::int32_t limit) {
    return page_ids("jdoe", lo, hi, limit);
  };
  using V = std::vector<std::string>;
  // A highest bound of 0 means no upper limit, otherwise this page would be empty. x350 is absent
  // because it is another user's ordinary row, while v200 and v400 appear although another user
  // owns them.
  EXPECT_EQ(ids(0, 0, 20), (V{"u500", "v400", "u300", "v200", "u100"}));
  EXPECT_EQ(ids(0, 0, 3), (V{"u500", "v400", "u300"}));
  EXPECT_EQ(ids(200, 0, 20), (V{"u500", "v400", "u300"}));       // lowest bound is exclusive
  EXPECT_EQ(ids(0, 400, 20), (V{"v400", "u300", "v200", "u100"}));  // highest bound is inclusive
  // The range 100 < t <= 400 holds v400, u300 and v200; the limit of 2 then cuts from the old end,
  // leaving the two newest.
  EXPECT_EQ(ids(100, 400, 2), (V{"v400", "u300"}));
  EXPECT_EQ(ids(500, 0, 20), V{});
  EXPECT_EQ(ids(0, 0, 0), V{});
  // A row of the user that is also an experience-monitoring one is listed once.
  store(make_event("v600", "jdoe", 3, 600));
  // v600 qualifies twice, by its user and by its type 3, so a reader that joined the two groups
  // without removing duplicates would list it twice.
  EXPECT_EQ(ids(500, 0, 20), V{"v600"});
}

TEST_F(EventsTest, UndecodableRowFailsTheWholeRead) {
  struct Case {
    std::string name;
    std::string update;
    std::string expected_cause;
  };
  const std::vector<Case> cases = {
      {"status 7", "UPDATE events SET exemption_status = 7 WHERE incident_id = 'bad'",
       "exemption_status"},
      {"parameters array", "UPDATE events SET parameters = '[\"a\"]' WHERE incident_id = 'bad'",
       "parameters"},
      {"parameter not a string", "UPDATE events SET parameters = '{\"a\":1}' WHERE incident_id = 'bad'",
       "parameters"},
      {"context not JSON", "UPDATE events SET product_context = 'x' WHERE incident_id = 'bad'",
       "product_context"},
      {"justification NULL",
       "UPDATE events SET exemption_justification = NULL WHERE incident_id = 'bad'",
       "exemption_justification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM events");
    store(make_event("good", "jdoe", 1, 100));
    // The bad row is older than the good one, so a newest-first read reaches it after a row that
    // decodes well. The list must still fail as a whole rather than return the part already read.
    store(make_event("bad", "jdoe", 1, 50));
    exec(c.update);

    auto list = db::get_events_for_user(database(), "jdoe", 0, 0, 20);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "Failed to fetch events for user_id: jdoe");
    // The top message names only the operation and the user; the offending column is found further
    // down the error chain.
    EXPECT_NE(list.error().chain().find(c.expected_cause), std::string::npos) << list.error().chain();

    auto one = db::get_event(database(), "bad");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "Failed to fetch incident with incident_id: bad");
    EXPECT_TRUE(*db::get_event(database(), "good"));
  }
}

TEST_F(EventsTest, ExemptionStatusUpdates) {
  store(make_event("inc-1", "jdoe", 1, 100));
  auto updated = db::update_exemption_status(database(), "inc-1", pellis::EXEMPTION_STATUS_PENDING,
                                             std::nullopt, std::nullopt);
  ASSERT_TRUE(updated && updated->has_value());
  EXPECT_EQ((*updated)->exemption_status, pellis::EXEMPTION_STATUS_PENDING);
  // An absent justification is stored as text, not NULL, because a NULL there makes the row
  // undecodable, as the previous test shows. An absent expiry does become NULL.
  EXPECT_EQ(query_text("SELECT typeof(exemption_justification) || ':' || "
                       "typeof(exemption_expiry_timestamp) AS v FROM events"),
            "text:null");
  EXPECT_TRUE(log_.contains("Updated exemption status for incident inc-1 to Pending"));

  auto none = db::update_exemption_status(database(), "missing", pellis::EXEMPTION_STATUS_DENIED,
                                          std::string("x"), std::nullopt);
  // An unknown incident is not an error here: the call succeeds with an empty optional, unlike the
  // single deletion, which reports NotFound.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(log_.contains("No event found with incident_id: missing"));
}

TEST_F(EventsTest, NextExpiryAndPendingExemptions) {
  // With no rows at all the query succeeds and yields an empty optional.
  EXPECT_EQ(*db::get_next_exemption_expiry(database()), std::nullopt);
  store(make_event("a", "u", 1, 100));
  store(make_event("b", "u", 1, 300));
  store(make_event("c", "u", 1, 200));
  store(make_event("d", "u", 1, 400));
  store(make_event("e", "u", 1, 500));
  ASSERT_TRUE(db::update_exemption_status(database(), "a", pellis::EXEMPTION_STATUS_APPROVED, "", 9000));
  ASSERT_TRUE(db::update_exemption_status(database(), "b", pellis::EXEMPTION_STATUS_APPROVED, "", 7000));
  ASSERT_TRUE(db::update_exemption_status(database(), "c", pellis::EXEMPTION_STATUS_APPROVED, "", std::nullopt));
  ASSERT_TRUE(db::update_exemption_status(database(), "d", pellis::EXEMPTION_STATUS_AUTO_GRANTED, "", 10));
  auto next = db::get_next_exemption_expiry(database());
  ASSERT_TRUE(next);
  // Only approved exemptions with an expiry compete, and the earliest wins: b at 7000 beats a at
  // 9000. c has no expiry, and d is skipped despite its 10 because it was granted automatically.
  EXPECT_EQ(*next, (std::optional<std::pair<std::string, std::int64_t>>({"b", 7000})));

  // Moving c from approved to pending puts it in the pending list, next to e, which had no earlier
  // exemption update.
  ASSERT_TRUE(db::update_exemption_status(database(), "c", pellis::EXEMPTION_STATUS_PENDING, "j", std::nullopt));
  ASSERT_TRUE(db::update_exemption_status(database(), "e", pellis::EXEMPTION_STATUS_PENDING, "j", std::nullopt));
  auto pending = db::get_pending_exemption_incidents(database());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  // Pending incidents come newest first by event time: e at 500, then c at 200. The second half of
  // each pair is JSON text, not a parsed map.
  EXPECT_EQ((*pending)[0].first, "e");
  EXPECT_EQ((*pending)[1].first, "c");
  EXPECT_EQ((*pending)[1].second, R"({"policy":"p-1"})");
}

}  // namespace
