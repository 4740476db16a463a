// Notice texts and history entries of incidents: placeholders, locale choice, the exemption rule
// and the template chain on a real database file.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/incident.h"
#include "tests/db/test_support.h"
#include "tests/fixtures/polling.h"

namespace {

using incident::Parameters;
using storage_test::DatabaseTest;

TEST(Placeholders, FilledInOnePassOverTheTemplatesOwnText) {
  struct Case {
    std::string text;
    Parameters parameters;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{file_name} at {time}", {{"file_name", "a.txt"}}, "a.txt at {time}"},
      {"{x}-{x}", {{"x", "1"}, {"unused", "2"}}, "1-1"},
      {"{{file_name}}", {{"file_name", "a.txt"}}, "{a.txt}"},
      {"{File_Name}", {{"file_name", "a.txt"}}, "{File_Name}"},
      {"a{}b{}", {{"", "_"}}, "a_b_"},
      {"{ x }", {{"x", "1"}}, "{ x }"},
      // A value that looks like another placeholder is not scanned again, whatever the order.
      {"{a}{b}", {{"a", "{b}"}, {"b", "x"}}, "{b}x"},
      {"{b}{a}", {{"a", "x"}, {"b", "{a}"}}, "{a}x"},
      // Keys may hold a closing brace; unterminated braces stay.
      {"{a}b} {a}", {{"a}b", "K"}}, "K {a}"},
      {"{a}b} {a}", {{"a}b", "K"}, {"a", "k"}}, "kb} k"},
      {"{open {x}", {{"x", "1"}}, "{open 1"},
      {"Größe {n}", {{"n", "ß"}}, "Größe ß"},
      {"", {{"x", "1"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(incident::substitute_parameters(c.text, c.parameters), c.expected) << c.text;
    // A history entry is sized by this before it is built.
    EXPECT_EQ(incident::substituted_size(c.text, c.parameters), c.expected.size()) << c.text;
  }
}

pellis::EventConfig config_with_texts() {
  pellis::EventConfig config;
  auto* content = config.mutable_message_content();
  content->set_title("Blocked {file_name}");
  content->set_body("Base body {id}");
  content->set_help_url("https://help.example/{id}");
  content->set_icon_file_name("icon.png");
  content->set_icon_mime_type(pellis::ImageMimeType(1));
  auto* fr = content->add_localizations();
  fr->set_locale(pellis::LOCALE_FR_FR);
  fr->set_title("");  // an empty localized title stays empty
  fr->set_body("Corps {id}");
  fr->set_help_url("https://aide.example/{id}");
  auto* de1 = content->add_localizations();
  de1->set_locale(pellis::LOCALE_DE_DE);
  de1->set_title("Erste {file_name}");
  auto* de2 = content->add_localizations();
  de2->set_locale(pellis::LOCALE_DE_DE);
  de2->set_title("Zweite");
  return config;
}

TEST(LocalizedContent, FirstLocalizationOfTheLocaleElseTheBaseTexts) {
  const Parameters params = {{"file_name", "a.txt"}, {"id", "42"}};
  const pellis::EventConfig config = config_with_texts();

  auto fr = incident::select_localized_content(config, pellis::LOCALE_FR_FR, params);
  ASSERT_TRUE(fr) << fr.error().chain();
  EXPECT_EQ(fr->title(), "");
  EXPECT_EQ(fr->body(), "Corps 42");
  EXPECT_EQ(fr->help_url(), "https://aide.example/{id}");  // links keep their placeholders
  EXPECT_EQ(fr->icon_file_name(), "icon.png");
  EXPECT_EQ(fr->icon_mime_type(), 1);
  EXPECT_EQ(fr->localizations_size(), 0);

  auto de = incident::select_localized_content(config, pellis::LOCALE_DE_DE, params);
  ASSERT_TRUE(de);
  EXPECT_EQ(de->title(), "Erste a.txt");
  EXPECT_EQ(de->body(), "");

  for (pellis::Locale locale : {pellis::LOCALE_UNSPECIFIED, pellis::LOCALE_JA_JP}) {
    auto base = incident::select_localized_content(config, locale, params);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->title(), "Blocked a.txt");
    EXPECT_EQ(base->body(), "Base body 42");
    EXPECT_EQ(base->help_url(), "https://help.example/{id}");
  }

  auto none = incident::select_localized_content(pellis::EventConfig{}, pellis::LOCALE_EN_US, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "EventConfig missing message_content");
}

class EventDetailsTest : public DatabaseTest {
 protected:
  void store_template(const std::string& template_id, const std::string& bytes) {
    auto connection = database().connection();
    ASSERT_TRUE(connection);
    auto stmt = (*connection)->prepare(
        "INSERT INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
        "enabled, event_config_data, version) VALUES (?1, 'bp-7', 1, ?2, 1, ?3, 1)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, template_id).bind(2, kEvent).bind_blob(3, bytes);
    ASSERT_TRUE(stmt->execute());
  }
  static constexpr const char* kEvent = "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE";
};

TEST_F(EventDetailsTest, ExemptionNeedsABlockAndAConfigurationThatDoesNotSayNone) {
  struct Case {
    const char* id;
    std::int32_t action;
    std::optional<pellis::UserActionType> requests;
    bool allowed;
    const char* logged;
  };
  const Case cases[] = {
      {"t-unspec", pellis::ACTION_BLOCK, pellis::USER_ACTION_TYPE_UNSPECIFIED, true, "Some(0)"},
      {"t-none", pellis::ACTION_BLOCK, pellis::USER_ACTION_TYPE_NONE, false, "Some(1)"},
      {"t-req", pellis::ACTION_BLOCK, pellis::USER_ACTION_TYPE_REQUIRED, true, "Some(3)"},
      {"t-alert", pellis::ACTION_ALERT, pellis::USER_ACTION_TYPE_ALLOWED, false, "Some(2)"},
      {"t-absent", pellis::ACTION_BLOCK, std::nullopt, false, "None"},
  };
  for (const Case& c : cases) {
    pellis::EventConfig config = config_with_texts();
    if (c.requests) config.mutable_exemption_config()->set_exemption_requests(*c.requests);
    store_template(c.id, config.SerializeAsString());
    auto details = incident::get_event_details(database(), c.id, kEvent, {{"file_name", "f"}},
                                               pellis::LOCALE_EN_US, c.action);
    ASSERT_TRUE(details) << details.error().chain();
    EXPECT_EQ(details->exemption_allowed, c.allowed) << c.id;
    EXPECT_EQ(details->brand_profile_id, "bp-7");
    EXPECT_EQ(details->content.title(), "Blocked f");
    EXPECT_EQ(details->event_config.has_exemption_config(), c.requests.has_value());
    EXPECT_TRUE(log_.contains(fmt::format("Exemption check: action={}, exemption_requests={}, "
                                          "exemption_allowed={}",
                                          c.action, c.logged, c.allowed)))
        << c.id;
  }
}

TEST_F(EventDetailsTest, TemplateFailuresReachTheCallerWithTheirCause) {
  store_template("t-bad", std::string("\xff\xff\xff", 3));
  auto bad = incident::get_event_details(database(), "t-bad", kEvent, {}, pellis::LOCALE_EN_US, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to decode EventConfig from database");
  EXPECT_NE(bad.error().chain().find("pellis.EventConfig"), std::string::npos)
      << bad.error().chain();

  store_template("t-empty", "");
  auto empty = incident::get_event_details(database(), "t-empty", kEvent, {}, pellis::LOCALE_EN_US, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EventConfig missing message_content");

  auto missing =
      incident::get_event_details(database(), "t-x", "NO_SUCH_EVENT", {}, pellis::LOCALE_EN_US, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Default event template not found: event_type=NO_SUCH_EVENT");

  // The default template of the event name stands in for a missing row.
  auto fallback = incident::get_event_details(database(), "t-x", "VANTOR_EVENT_TYPE_HIGH_CPU", {},
                                              pellis::LOCALE_EN_US, 1);
  ASSERT_TRUE(fallback) << fallback.error().chain();
  EXPECT_EQ(fallback->content.title(), "High CPU Usage Detected");
}

TEST_F(EventDetailsTest, HistoryEntriesFollowTheRowAndItsConfiguration) {
  pellis::EventConfig config = config_with_texts();
  config.mutable_exemption_config()->set_exemption_requests(pellis::USER_ACTION_TYPE_ALLOWED);
  store_template("tpl-1", config.SerializeAsString());
  config.mutable_feedback_config()->set_max_feedback_length(300);
  store_template("tpl-300", config.SerializeAsString());
  config.mutable_feedback_config()->set_max_feedback_length(0);
  store_template("tpl-0", config.SerializeAsString());

  auto open = storage_test::make_event("open", "jdoe", 1, 100);
  auto pending = storage_test::make_event("pending", "jdoe", 1, 200);
  pending.exemption_status = pellis::EXEMPTION_STATUS_PENDING;
  pending.template_id = "tpl-300";
  auto approved = storage_test::make_event("approved", "jdoe", 1, 300);
  approved.template_id = "tpl-0";
  auto granted = storage_test::make_event("granted", "jdoe", 1, 400);
  granted.exemption_status = pellis::EXEMPTION_STATUS_AUTO_GRANTED;
  granted.exemption_expiry_timestamp = 9000;
  for (const auto& e : {open, pending, approved, granted}) {
    ASSERT_TRUE(db::store_event_details(database(), e));
  }
  ASSERT_TRUE(db::update_exemption_status(database(), "approved", pellis::EXEMPTION_STATUS_APPROVED,
                                          "why", 5000));

  auto infos =
      incident::fetch_event_display_infos(database(), "JDoe", pellis::LOCALE_EN_US, 0, 0, 20);
  ASSERT_TRUE(infos) << infos.error().chain();
  ASSERT_EQ(infos->entries.size(), 4u);
  EXPECT_FALSE(infos->has_more);
  const auto& g = infos->entries[0];
  const auto& a = infos->entries[1];
  const auto& p = infos->entries[2];
  const auto& o = infos->entries[3];
  EXPECT_EQ(g.incident_id(), "granted");
  EXPECT_EQ(g.exemption_expiry_timestamp(), 0);
  EXPECT_FALSE(g.exemption_allowed());
  EXPECT_EQ(a.exemption_expiry_timestamp(), 5000);
  EXPECT_EQ(a.exemption_justification(), "why");
  EXPECT_EQ(a.exemption_justification_max_length(), 512);
  EXPECT_FALSE(a.exemption_allowed());
  EXPECT_EQ(p.exemption_justification_max_length(), 300);
  EXPECT_FALSE(p.exemption_allowed());
  EXPECT_TRUE(o.exemption_allowed());
  EXPECT_EQ(o.message_title(), "Blocked report.pdf");
  EXPECT_EQ(o.timestamp(), 100);
  EXPECT_EQ(o.event_type(), 1);
  EXPECT_EQ(o.exemption_status_text(), "");

  // A row without a template (nor a default for its name) is left out with a
  // WARN; the rest of the page stays, and has_more counts the rows read, the
  // skipped one included.
  auto orphan = storage_test::make_event("orphan", "jdoe", 1, 250);
  orphan.template_id = "gone";
  orphan.event_name = "NO_SUCH_EVENT";
  ASSERT_TRUE(db::store_event_details(database(), orphan));
  auto skipped =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
  ASSERT_TRUE(skipped) << skipped.error().chain();
  ASSERT_EQ(skipped->entries.size(), 4u);
  EXPECT_EQ(skipped->entries[2].incident_id(), "pending");
  EXPECT_TRUE(
      log_.contains("Skipping incident orphan in history: Default event template not found: "
                    "event_type=NO_SUCH_EVENT"));
  auto full =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 5);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 4u);
  EXPECT_TRUE(full->has_more);
}

// A page does not end inside a group of one timestamp, but it stops at 1,000
// rows, and says so.
TEST_F(EventDetailsTest, FullPageTakesItsLastTimestampWholeUpToTheBound) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db::store_event_details(
        database(), storage_test::make_event(fmt::format("new-{}", i), "u", 3, 800)));
  }
  for (int i = 0; i < 1010; ++i) {
    ASSERT_TRUE(db::store_event_details(
        database(), storage_test::make_event(fmt::format("same-{}", i), "u", 3, 700)));
  }
  auto page =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_TRUE(page->has_more);
  ASSERT_EQ(page->entries.size(), incident::MAX_HISTORY_PAGE_ROWS);
  EXPECT_EQ(page->entries[0].timestamp(), 800);
  EXPECT_EQ(page->entries.back().timestamp(), 700);
  EXPECT_TRUE(
      log_.contains("History page for user_id: jdoe cut at 1000 rows: "
                    "more incidents share timestamp 700"));

  // Below the group: nothing else, and a page that is not full is not extended.
  auto rest =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 699, 20);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->entries.empty());
  EXPECT_FALSE(rest->has_more);
}

// A full page ends where its last timestamp ends, whether the rows after the page are older or
// continue that timestamp.
TEST_F(EventDetailsTest, FullPageEndsWithItsLastTimestamp) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> timestamps;  // newest first
    std::size_t expected;
    bool has_more;
  };
  const std::vector<std::int64_t> older_after = {9, 8, 7, 6, 5, 4};
  const std::vector<std::int64_t> group_across = {9, 8, 7, 7, 7, 7, 6};
  const Case cases[] = {
      {"older rows after the page", older_after, 4, true},
      {"last timestamp goes on past the page", group_across, 6, true},
      {"exactly a page", {9, 8, 7, 6}, 4, true},
      {"short page", {9, 8, 7}, 3, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db::delete_all_events_for_user(database(), "jdoe"));
    for (std::size_t i = 0; i < c.timestamps.size(); ++i) {
      ASSERT_TRUE(db::store_event_details(
          database(), storage_test::make_event(fmt::format("e-{}", i), "jdoe", 1, c.timestamps[i])));
    }
    auto page =
        incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 4);
    ASSERT_TRUE(page) << c.name << ": " << page.error().chain();
    EXPECT_EQ(page->entries.size(), c.expected) << c.name;
    EXPECT_EQ(page->has_more, c.has_more) << c.name;
    for (std::size_t i = 0; i < page->entries.size() && i < c.timestamps.size(); ++i) {
      EXPECT_EQ(page->entries[i].timestamp(), c.timestamps[i]) << c.name << " entry " << i;
    }
  }
}

// A row whose template is gone and has no default, newest first at `timestamp`.
db::EventDetails orphan_row(std::string id, std::int64_t timestamp) {
  auto e = storage_test::make_event(std::move(id), "jdoe", 1, timestamp);
  e.template_id = "gone";
  e.event_name = "NO_SUCH_EVENT";
  return e;
}

// A page whose rows are all skipped reads on below them: the answer carries the first rows that
// can be shown, or says that nothing is left.
// The record of a skipped row shows the start of its id and the id's length: an id may be
// megabytes long, and a request may skip thousands of rows.
TEST_F(EventDetailsTest, ASkippedRowsRecordShowsItsIdShortened) {
  const std::string id = "line\n" + std::string(4 * 1024 * 1024, 'x');
  ASSERT_TRUE(db::store_event_details(database(), orphan_row(id, 100)));
  auto page =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_TRUE(page->entries.empty());
  const std::string shown = "line\\n" + std::string(59, 'x') + "... (4194309 bytes)";
  const std::string log = log_.text();
  const std::size_t at = log.find("Skipping incident " + shown + " in history: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(log.find('\n', at) - at, 256u);
}

TEST_F(EventDetailsTest, PageOfSkippedRowsReadsOnToRowsThatCanBeShown) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> orphans;  // newest first
    std::vector<std::int64_t> shown;    // newest first, below the orphans
    std::vector<std::int64_t> expected;
    bool has_more;
  };
  const Case cases[] = {
      {"more than a page skipped above one", {20, 19, 18, 17, 16, 15}, {3}, {3}, false},
      {"more than a page skipped above more than a page",
       {20, 19, 18, 17, 16, 15},
       {10, 9, 8, 7, 6, 5, 4},
       {10, 9},  // the second read: 16, 15, 10, 9 (and 8, older)
       true},
      {"exactly a page skipped, nothing below", {20, 19, 18, 17}, {}, {}, false},
      {"more than a page skipped, nothing below", {20, 19, 18, 17, 16, 15}, {}, {}, false},
      {"skipped rows down to time 1", {4, 3, 2, 1}, {}, {}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db::delete_all_events_for_user(database(), "jdoe"));
    for (std::int64_t t : c.orphans) {
      ASSERT_TRUE(db::store_event_details(database(), orphan_row(fmt::format("o-{}", t), t)));
    }
    for (std::int64_t t : c.shown) {
      ASSERT_TRUE(db::store_event_details(
          database(), storage_test::make_event(fmt::format("s-{}", t), "jdoe", 1, t)));
    }
    auto page =
        incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 4);
    ASSERT_TRUE(page) << c.name << ": " << page.error().chain();
    std::vector<std::int64_t> got;
    for (const auto& e : page->entries) got.push_back(e.timestamp());
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(page->has_more, c.has_more) << c.name;
  }
}

// Reading on past skipped rows stops after MAX_HISTORY_SKIPPED_ROWS of them: one fewer and it
// reaches the row below; that many and the answer has no entries, says more exist and a WARN
// says why.
TEST_F(EventDetailsTest, ReadingOnPastSkippedRowsIsBounded) {
  ASSERT_TRUE(db::store_event_details(database(), storage_test::make_event("below", "jdoe", 1, 5)));
  const auto bound = static_cast<std::int64_t>(incident::MAX_HISTORY_SKIPPED_ROWS);
  for (std::int64_t i = 1; i < bound; ++i) {
    ASSERT_TRUE(db::store_event_details(database(), orphan_row(fmt::format("o-{}", i), 100 + i)));
  }
  auto reached =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
  ASSERT_TRUE(reached) << reached.error().chain();
  ASSERT_EQ(reached->entries.size(), 1u);
  EXPECT_EQ(reached->entries[0].incident_id(), "below");
  EXPECT_FALSE(log_.contains("cannot be shown: older incidents are not reached"));

  ASSERT_TRUE(db::store_event_details(database(), orphan_row("one-more", 100 + bound)));
  auto stopped =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_TRUE(stopped->entries.empty());
  EXPECT_TRUE(stopped->has_more);
  const std::string text = log_.text();
  const std::string record = fmt::format(
      "History page for user_id: jdoe ends after {} incidents (0 bytes of entries) that cannot be "
      "shown: older incidents are not reached",
      bound);
  const auto at = text.find(record);
  EXPECT_NE(at, std::string::npos) << record;
  EXPECT_EQ(text.find("older incidents are not reached", at + record.size()), std::string::npos);
}

// A request reads rows one at a time, only as far as its answer goes, and at most
// MAX_HISTORY_READ_BYTES of them (the row that reaches it is the last): a group of large notices
// sharing one second is not read whole, rows whose stored parameters far exceed what their
// entries show end the page early as a full answer does, and a row without a template is passed
// without reading the rest of it.
TEST_F(EventDetailsTest, WhatARequestReadsIsBounded) {
  constexpr std::size_t MB = 1'000'000;
  auto justified = [](std::string id, std::int64_t timestamp, std::size_t bytes) {
    auto e = storage_test::make_event(std::move(id), "jdoe", 1, timestamp);
    e.exemption_justification = std::string(bytes, 'j');
    return e;
  };
  auto with_detail = [](std::string id, std::int64_t timestamp, std::size_t bytes) {
    auto e = storage_test::make_event(std::move(id), "jdoe", 1, timestamp);
    e.parameters["detail"] = std::string(bytes, 'd');  // no template text shows it
    return e;
  };
  struct Case {
    const char* name;
    std::vector<db::EventDetails> rows;  // stored in this order
    const char* undecodable;             // a row whose parameters are broken afterwards
    std::size_t entries;
    bool has_more;
    std::size_t max_read;  // bytes of rows the request may read
    std::string record;    // a record the request writes
  };
  std::vector<Case> cases;
  {
    // Two entries fill the answer; the broken row comes last in the group and is never read.
    Case c{"a group of large justifications", {}, "broken", 2, true, 3 * (MB + MB / 2) + 1000,
           "History page for user_id: jdoe cut at 4194303 bytes: more incidents share timestamp "
           "500"};
    c.rows.push_back(storage_test::make_event("broken", "jdoe", 1, 500));
    for (int i = 0; i < 10; ++i) c.rows.push_back(justified(fmt::format("j-{}", i), 500, MB + MB / 2));
    cases.push_back(std::move(c));
  }
  {
    Case c{"a group whose parameters no text shows", {}, nullptr, 9, true,
           incident::MAX_HISTORY_READ_BYTES + MB + 1000,
           "bytes of incidents: more incidents share timestamp 501"};
    for (int i = 0; i < 20; ++i) c.rows.push_back(with_detail(fmt::format("d-{}", i), 501, MB));
    cases.push_back(std::move(c));
  }
  {
    Case c{"rows without a template above one that can be shown", {}, nullptr, 1, false, 50'000,
           "Skipping incident o-199 in history: "};
    c.rows.push_back(storage_test::make_event("below", "jdoe", 1, 5));
    for (int i = 0; i < 200; ++i) {
      auto e = orphan_row(fmt::format("o-{}", i), 100 + i);
      e.parameters["detail"] = std::string(50'000, 'd');
      c.rows.push_back(std::move(e));
    }
    cases.push_back(std::move(c));
  }
  {
    Case c{"entries too large for any answer above one that can be shown", {}, nullptr, 0, true,
           2 * (incident::HISTORY_ANSWER_BYTES + 1000),
           "History page for user_id: jdoe ends after 2 incidents ("};
    c.rows.push_back(storage_test::make_event("below", "jdoe", 1, 5));
    for (int i = 0; i < 3; ++i) {
      c.rows.push_back(justified(fmt::format("huge-{}", i), 600 + i, incident::HISTORY_ANSWER_BYTES));
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::delete_all_events_for_user(database(), "jdoe"));
    for (const auto& e : c.rows) ASSERT_TRUE(db::store_event_details(database(), e));
    if (c.undecodable != nullptr) {
      exec(fmt::format("UPDATE events SET parameters = 'x' WHERE incident_id = '{}'",
                       c.undecodable));
    }
    auto page =
        incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
    ASSERT_TRUE(page) << page.error().chain();
    EXPECT_EQ(page->entries.size(), c.entries);
    EXPECT_EQ(page->has_more, c.has_more);
    EXPECT_LE(page->read_bytes, c.max_read);
    EXPECT_TRUE(log_.contains(c.record)) << c.record;
  }
}

// Rows that share a template read it once for the page; each row still logs its own lookup
// (here the fall-back to the default template).
TEST_F(EventDetailsTest, PageReadsEachTemplateOnce) {
  for (int i = 0; i < 6; ++i) {
    auto e = storage_test::make_event(fmt::format("m-{}", i), "other", 3, 100 + i);
    e.template_id = i % 2 == 0 ? "tpl-a" : "tpl-b";
    ASSERT_TRUE(db::store_event_details(database(), e));
  }
  logger::reload_level(logger::Level::Trace);
  auto page =
      incident::fetch_event_display_infos(database(), "jdoe", pellis::LOCALE_EN_US, 0, 0, 20);
  logger::reload_level(logger::Level::Debug);
  ASSERT_TRUE(page) << page.error().chain();
  ASSERT_EQ(page->entries.size(), 6u);
  EXPECT_EQ(page->entries[0].message_title(), "High CPU Usage Detected");
  const std::string text = log_.text();
  auto count = [&](std::string_view needle) { return fixtures::count_of(text, needle); };
  EXPECT_EQ(count("FROM event_templates"), 2u) << text;
  EXPECT_EQ(count("Event template not found in db: template_id=tpl-a, "
                  "event_type=VANTOR_EVENT_TYPE_HIGH_CPU."),
            3u);
  EXPECT_EQ(count("Exemption check: "), 6u);
}

// The notice's feedback fields follow the template's feedback configuration: none means no
// feedback and 512 characters; with one, feedback is allowed unless both actions say NONE, and
// its length counts when it is 1 or more.
TEST_F(EventDetailsTest, NoticeFeedbackFollowsTheFeedbackConfiguration) {
  struct Case {
    const char* template_id;
    std::optional<std::array<int, 3>> feedback;  // on block, on alert, max length
    bool allowed;
    std::int32_t max_length;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, 512},
      {"both-none", std::array{1, 1, 300}, false, 300},
      {"none-unspecified", std::array{1, 0, 0}, true, 512},
      {"unspecified-none", std::array{0, 1, -4}, true, 512},
      {"allowed", std::array{2, 1, 1}, true, 1},
      {"required", std::array{1, 3, 2000}, true, 2000},
  };
  for (const Case& c : cases) {
    pellis::EventConfig config = config_with_texts();
    if (c.feedback) {
      auto* f = config.mutable_feedback_config();
      f->set_feedback_on_block(static_cast<pellis::UserActionType>((*c.feedback)[0]));
      f->set_feedback_on_alert(static_cast<pellis::UserActionType>((*c.feedback)[1]));
      f->set_max_feedback_length((*c.feedback)[2]);
    }
    store_template(c.template_id, config.SerializeAsString());
    pellis::Incident incident;
    incident.set_id(std::string("inc-") + c.template_id);
    incident.set_template_id(c.template_id);
    incident.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE);
    auto notice = incident::create_alert_display_info(database(), incident, pellis::LOCALE_EN_US);
    ASSERT_TRUE(notice) << c.template_id << ": " << notice.error().chain();
    EXPECT_EQ(notice->feedback_allowed(), c.allowed) << c.template_id;
    EXPECT_EQ(notice->feedback_max_length(), c.max_length) << c.template_id;
  }
}

}  // namespace
