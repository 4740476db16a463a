// Storing the portal's configuration: stale rows, brand-profile versions, all-or-nothing, and
// the stored version numbers.
#include <ctime>

#include "pellis/config.pb.h"
#include "test_support.h"

namespace {

using storage_test::DatabaseTest;

// Builds portal replies by hand, passes them to db::store_config and compares the tables, the
// returned errors and the log with what should result. The two builders set updated_at only when
// given a value, so a test can also send a message without one. The table checks go through
// query_text, which opens its own connection to the file, so they see committed rows and not work
// still open on the store's connection. The last two tests call the stale deletion and the version
// functions directly.
pellis::NotificationTemplate make_template(const std::string& id, std::vector<std::string> types,
                                           std::optional<std::int64_t> updated_at,
                                           const std::string& title = "portal title") {
  pellis::NotificationTemplate t;
  t.set_template_id(id);
  t.set_brand_profile_id("bp-" + id);
  t.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  t.set_enabled(true);
  for (const auto& type : types) {
    pellis::EventConfig config;
    config.mutable_message_content()->set_title(title + " " + type);
    (*t.mutable_event_configs())[type] = config;
  }
  if (updated_at) t.mutable_updated_at()->set_seconds(*updated_at);
  return t;
}

pellis::BrandProfile make_profile(const std::string& id, std::optional<std::int64_t> updated_at,
                                  const std::string& company = "Acme") {
  pellis::BrandProfile p;
  p.set_brand_profile_id(id);
  p.set_profile_name("profile " + id);
  p.set_company_name(company);
  p.set_logo_file_name(id + ".png");
  p.set_theme_color("#112233");
  if (updated_at) p.mutable_updated_at()->set_seconds(*updated_at);
  return p;
}

class StoreConfigTest : public DatabaseTest {
 protected:
  // The key is an SQL expression, not only a column: template_id || ':' || version gives entries
  // such as T:5. The inner query sorts them, so the joined text does not depend on the order of
  // insertion.
  std::string rows(const std::string& table, const std::string& key) {
    return query_text("SELECT group_concat(k, ',') AS v FROM (SELECT " + key + " AS k FROM " +
                      table + " ORDER BY k)");
  }
  // The cast lets the numeric version column be read as text like the others. The id is pasted
  // into the statement, so it must not contain a quote.
  std::string profile_column(const std::string& id, const std::string& column) {
    return query_text("SELECT CAST(" + column + " AS TEXT) AS v FROM brand_profiles WHERE "
                      "brand_profile_id = '" + id + "'");
  }
};

TEST_F(StoreConfigTest, ReplacesStaleRowsAndWritesNewerProfilesOnly) {
  pellis::ConfigResponse first;
  *first.add_templates() = make_template("old", {"VANTOR_EVENT_TYPE_HIGH_CPU"}, 10);
  *first.add_brand_profiles() = make_profile("old-bp", 10);
  ASSERT_TRUE(db::store_config(database(), first));

  pellis::ConfigResponse reply;
  *reply.add_templates() = make_template(
      "T", {"VANTOR_EVENT_TYPE_HIGH_CPU", "VANTOR_EVENT_TYPE_HIGH_MEMORY"}, 1700000000);
  *reply.add_brand_profiles() = make_profile("P", 1700000100);
  reply.set_pellis_config_version(9);
  auto stored = db::store_config(database(), reply);
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ(rows("event_templates", "template_id || ':' || event_type || ':' || version"),
            "T:VANTOR_EVENT_TYPE_HIGH_CPU:1700000000,T:VANTOR_EVENT_TYPE_HIGH_MEMORY:1700000000");
  EXPECT_EQ(rows("brand_profiles", "brand_profile_id || ':' || version || ':' || logo_path"),
            "P:1700000100:P.png");
  EXPECT_TRUE(log_.contains("Deleted 1 stale entries from event_templates table"));
  EXPECT_TRUE(log_.contains("Deleted 1 stale entries from brand_profiles table"));
  EXPECT_TRUE(log_.contains("Stored 2 EventTemplate entries for NotificationTemplate T"));
  EXPECT_TRUE(log_.contains("brand_profiles P not found, inserting"));

  auto tmpl = db::get_event_template(database(), "T", "VANTOR_EVENT_TYPE_HIGH_MEMORY");
  ASSERT_TRUE(tmpl);
  pellis::EventConfig config;
  ASSERT_TRUE(config.ParseFromString(tmpl->event_config_data));
  EXPECT_EQ(config.message_content().title(), "portal title VANTOR_EVENT_TYPE_HIGH_MEMORY");

  // The same profile timestamp with other contents: skipped. Templates are always rewritten.
  storage_test::LogCapture again;
  *reply.mutable_brand_profiles(0) = make_profile("P", 1700000100, "Changed");
  *reply.mutable_templates(0) = make_template("T", {"VANTOR_EVENT_TYPE_HIGH_CPU"}, 1700000500);
  ASSERT_TRUE(db::store_config(database(), reply));
  EXPECT_EQ(profile_column("P", "company_name"), "Acme");
  EXPECT_TRUE(again.contains("brand_profiles P timestamp 1700000100 unchanged or older, skipping update"));
  // A kept template's event type it no longer lists keeps its old row.
  EXPECT_EQ(rows("event_templates", "event_type || ':' || version"),
            "VANTOR_EVENT_TYPE_HIGH_CPU:1700000500,VANTOR_EVENT_TYPE_HIGH_MEMORY:1700000000");

  // A later timestamp replaces the row; none at all writes it with the current time.
  storage_test::LogCapture later;
  *reply.mutable_brand_profiles(0) = make_profile("P", 1700000200, "Later");
  *reply.add_brand_profiles() = make_profile("Q", std::nullopt);
  // Read before the store, so the version written for Q cannot be smaller; a comparison for
  // equality would fail if the second changed in between.
  std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(db::store_config(database(), reply));
  EXPECT_EQ(profile_column("P", "company_name"), "Later");
  EXPECT_TRUE(later.contains("brand_profiles P timestamp changed: 1700000100 -> 1700000200, updating"));
  EXPECT_TRUE(later.contains("brand_profiles Q has no updated_at timestamp, updating"));
  EXPECT_GE(std::stoll(profile_column("Q", "version")), before);
}

// Against an empty list every stored id would look stale, so a reply without entries has to leave
// the tables alone instead of clearing them.
TEST_F(StoreConfigTest, EmptyListsDeleteNothing) {
  pellis::ConfigResponse reply;
  *reply.add_templates() = make_template("T", {"VANTOR_EVENT_TYPE_HIGH_CPU"}, 5);
  *reply.add_brand_profiles() = make_profile("P", 5);
  ASSERT_TRUE(db::store_config(database(), reply));
  ASSERT_TRUE(db::store_config(database(), pellis::ConfigResponse()));
  EXPECT_EQ(rows("event_templates", "template_id"), "T");
  EXPECT_EQ(rows("brand_profiles", "brand_profile_id"), "P");
}

TEST_F(StoreConfigTest, AFailedWriteLeavesTheTablesAsTheyWere) {
  pellis::ConfigResponse reply;
  *reply.add_templates() = make_template("keep", {"VANTOR_EVENT_TYPE_HIGH_CPU"}, 5);
  *reply.add_brand_profiles() = make_profile("keep-bp", 5);
  ASSERT_TRUE(db::store_config(database(), reply));
  // The trigger is part of the database file's schema, so it also fires for the connection
  // store_config uses. RAISE(ABORT) undoes only the failing statement and leaves an open
  // transaction open, so earlier writes vanish only if the store rolls back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON event_templates WHEN NEW.event_type = 'BAD' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  pellis::ConfigResponse bad;
  *bad.add_templates() = make_template("new", {"VANTOR_EVENT_TYPE_HIGH_CPU", "BAD"}, 6);
  *bad.add_brand_profiles() = make_profile("new-bp", 6);
  auto stored = db::store_config(database(), bad);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Failed to store EventTemplate for event_type: BAD");
  // The failed reply does not list keep, which makes it stale: a deletion left in place would
  // remove it, and an insert left in place would add new. The event map has no fixed order, so the
  // HIGH_CPU row may or may not have been written before BAD; the expected result is the same.
  EXPECT_EQ(rows("event_templates", "template_id"), "keep");
  EXPECT_EQ(rows("brand_profiles", "brand_profile_id"), "keep-bp");
}

TEST_F(StoreConfigTest, StaleDeletionBindsIdsAndAcceptsOnlyItsTwoTables) {
  pellis::ConfigResponse reply;
  *reply.add_templates() = make_template("a", {"X"}, 1);
  *reply.add_templates() = make_template("b", {"X"}, 1);
  ASSERT_TRUE(db::store_config(database(), reply));
  auto connection = database().connection();
  ASSERT_TRUE(connection);
  // An id that reads as SQL is just an id that matches nothing.
  ASSERT_TRUE(db::delete_stale_entries(**connection, "event_templates", "template_id",
                                       {"a", "x') OR ('1'='1"}));
  // Pasted into the statement, the second id would turn the condition into NOT IN ('a', 'x') OR
  // ('1'='1'), true for any row, and a would be deleted too. As a bound value it equals no stored
  // id, so only b goes.
  EXPECT_EQ(rows("event_templates", "template_id"), "a");

  auto refused = db::delete_stale_entries(**connection, "events", "incident_id", {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::InvalidArgument);
  auto mixed = db::delete_stale_entries(**connection, "brand_profiles", "template_id", {"a"});
  EXPECT_FALSE(mixed);
}

TEST_F(StoreConfigTest, VersionsReadOnlyAsUnsignedDecimalNumbers) {
  // 2^64-1 is the largest value that fits; one more must give nothing instead of wrapping. The -1
  // and the text with a leading space are ones strtoull would accept, the first as a huge number.
  // The +-1 case catches a parser that strips the plus and then reads a signed number.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"", std::nullopt},
      {"7a", std::nullopt},
      {" 7", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(db::parse_version(text), expected) << text;
  }

  auto none = db::get_stored_version(database(), db::CONFIG_VERSION_KEY);
  ASSERT_TRUE(none);
  // A missing row is a successful result holding an empty optional, so a caller can tell "nothing
  // stored yet" from a failed read.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db::store_config_version(database(), 42));
  ASSERT_TRUE(db::store_assets_version(database(), 5));
  EXPECT_EQ(db::get_stored_version(database(), db::CONFIG_VERSION_KEY).value(), 42U);
  EXPECT_EQ(db::get_stored_version(database(), db::ASSETS_VERSION_KEY).value(), 5U);
  EXPECT_TRUE(log_.contains("Updated pellis config version to 42"));
  EXPECT_TRUE(log_.contains("Updated assets version to 5"));
  exec("UPDATE metadata SET value = 'garbage' WHERE key = 'assets_version'");
  // Text that does not parse reads as no version, not as an error: the arrow needs a successful
  // result.
  EXPECT_FALSE(db::get_stored_version(database(), db::ASSETS_VERSION_KEY)->has_value());
}

}  // namespace
