// Template and brand-profile lookups: stored rows first, the defaults only for a missing row.
#include "pellis/template.pb.h"
#include "test_support.h"

namespace {

using storage_test::DatabaseTest;

// Writes rows straight into the tables, then asks db::get_event_template and db::get_brand_profile
// for them and checks which source answered. The outcomes to tell apart are a matching row, a
// built-in default when no row matches, and an error when a row exists but cannot be read. Titles
// travel as a serialized EventConfig in event_config_data, so the fixture encodes them on the way
// in and decodes them on the way out.
class TemplatesTest : public DatabaseTest {
 protected:
  void store_template(const std::string& template_id, int product_type,
                      const std::string& event_type, const std::string& title, int enabled = 1) {
    pellis::EventConfig config;
    config.mutable_message_content()->set_title(title);
    const std::string bytes = config.SerializeAsString();
    auto connection = database().connection();
    ASSERT_TRUE(connection);
    auto stmt = (*connection)->prepare(
        "INSERT INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
        "enabled, event_config_data, version) VALUES (?1, 'bp-1', ?2, ?3, ?4, ?5, 42)");
    ASSERT_TRUE(stmt);
    // The config must go in as a blob: a text value in that column makes the lookup fail, as the
    // unreadable-row test below shows.
    stmt->bind(1, template_id).bind(2, product_type).bind(3, event_type).bind(4, enabled).bind_blob(5, bytes);
    ASSERT_TRUE(stmt->execute());
  }
  std::string title_of(const db::EventTemplate& t) {
    pellis::EventConfig config;
    EXPECT_TRUE(config.ParseFromString(t.event_config_data));
    return config.message_content().title();
  }
};

TEST_F(TemplatesTest, EmptyTableFallsBackToTheDefaultOfTheName) {
  auto t = db::get_event_template(database(), "tpl-x", "VANTOR_EVENT_TYPE_HIGH_CPU");
  ASSERT_TRUE(t) << t.error().chain();
  // The id is that of the default, not the tpl-x asked for, so a caller can tell which one it got.
  EXPECT_EQ(t->template_id, "default-vantor");
  EXPECT_EQ(title_of(*t), "High CPU Usage Detected");
  EXPECT_TRUE(log_.contains(
      "Event template not found in db: template_id=tpl-x, event_type=VANTOR_EVENT_TYPE_HIGH_CPU."));

  auto unknown = db::get_event_template(database(), "tpl-x", "NO_SUCH_EVENT");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Default event template not found: event_type=NO_SUCH_EVENT");
  EXPECT_EQ(unknown.error().code(), base::Code::NotFound);
  EXPECT_TRUE(log_.contains("No default template found for event_type=NO_SUCH_EVENT"));
}

TEST_F(TemplatesTest, MonitoringRowsServeAnyTemplateDlpRowsOnlyTheirOwn) {
  store_template("portal-a", 3, "VANTOR_EVENT_TYPE_HIGH_CPU", "portal cpu", 0);
  store_template("portal-a", 1, "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE", "portal dlp");

  auto cpu = db::get_event_template(database(), "portal-b", "VANTOR_EVENT_TYPE_HIGH_CPU");
  ASSERT_TRUE(cpu);
  // The row was stored under portal-a but asked for as portal-b: for this event the name alone is
  // enough to match.
  EXPECT_EQ(cpu->template_id, "portal-a");
  EXPECT_EQ(cpu->brand_profile_id, "bp-1");
  EXPECT_EQ(cpu->version, 42);
  EXPECT_FALSE(cpu->enabled);  // a disabled row is returned like any other
  EXPECT_EQ(title_of(*cpu), "portal cpu");

  auto own = db::get_event_template(database(), "portal-a", "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE");
  ASSERT_TRUE(own);
  EXPECT_EQ(title_of(*own), "portal dlp");

  auto other = db::get_event_template(database(), "portal-b", "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE");
  ASSERT_TRUE(other);
  // Unlike the CPU event, portal-a's row is not borrowed; the default steps in although a row with
  // this event name exists.
  EXPECT_EQ(other->template_id, "default-dlp-inline");
}

TEST_F(TemplatesTest, UnreadableRowIsAnErrorNotTheDefault) {
  exec("INSERT INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
       "enabled, event_config_data, version) VALUES ('t', 'b', 1, 'DLP_EVENT_TYPE_PERIPHERAL_CONTROL', 1, "
       "'text, not bytes', 1)");
  auto t = db::get_event_template(database(), "t", "DLP_EVENT_TYPE_PERIPHERAL_CONTROL");
  ASSERT_FALSE(t);
  EXPECT_TRUE(log_.contains("Database error querying event_template (template_id=t, "
                            "event_type=DLP_EVENT_TYPE_PERIPHERAL_CONTROL)"));
}

TEST_F(TemplatesTest, BrandProfileRowOrDefault) {
  auto fallback = db::get_brand_profile(database(), "bp-missing");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, (db::BrandProfileInfo{"Corvantis", "corvantis_logo.svg", "#2B3F4F"}));
  EXPECT_TRUE(log_.contains("Brand profile not found: bp-missing. Using default brand profile."));

  // Without a column list the values follow the table's column order: id, profile name, company,
  // logo, colour, version. The profile name is not part of the result.
  exec("INSERT INTO brand_profiles VALUES ('bp-1', 'Profile', 'Acme', 'acme.png', '#FF0000', 3)");
  auto stored = db::get_brand_profile(database(), "bp-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (db::BrandProfileInfo{"Acme", "acme.png", "#FF0000"}));

  exec("INSERT INTO brand_profiles VALUES ('bp-2', 'Profile', 'Acme', 'acme.png', x'07', 3)");
  // The colour of bp-2 is a one-byte blob where text belongs; the row is found, so the failure is
  // reported and no default hides it.
  EXPECT_FALSE(db::get_brand_profile(database(), "bp-2"));
}

}  // namespace
