// Default templates and brand profile: the files in the Assets folder, the built-in texts, and
// which faults skip an entry, reject a whole file or fall back.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pellis/template.pb.h"
#include "service/config.h"
#include "test_support.h"
#include "tests/fixtures/log_records.h"

namespace {

using storage_test::LogCapture;
using fixtures::TempDir;
using fixtures::write_file;

// Puts default files into a temporary folder, runs the loaders on it and checks both the returned
// values and the captured log. The outcome depends on where loading fails. A file that cannot be
// read as text gives the built-in defaults, while readable text that does not parse gives an empty
// template map or a neutral brand profile. A bad event_config costs only its own entry. The log
// capture is created before the loaders run, so that their records are caught.
const char* kGoodEntry = R"({
  "template_id": "t-1", "brand_profile_id": "bp", "product_type": 2, "enabled": false,
  "version": 1700000000123,
  "event_config": {"dlp_event": "DLP_EVENT_TYPE_PERIPHERAL_CONTROL", "popup_type": 1,
                   "message_content": {"title": "T", "body": "B", "no_such_field": 1}}
})";

TEST(DefaultTemplates, NoFilesGiveTheTwentyBuiltInTemplates) {
  TempDir dir;
  LogCapture log;
  const auto templates = config::load_default_templates(dir.path());
  const auto brand = config::load_default_brand_profile(dir.path());
  EXPECT_EQ(templates.size(), 20u);
  // This built-in profile differs from the neutral one that a malformed file gives, so the two
  // cases can be told apart.
  EXPECT_EQ(brand, (db::BrandProfileInfo{"Corvantis", "corvantis_logo.svg", "#2B3F4F"}));
  EXPECT_TRUE(log.contains("Failed to read default templates file " +
                           (dir.path() / "default_templates.json").string()));
  EXPECT_TRUE(log.contains("using embedded fallback"));
  EXPECT_TRUE(log.contains("Failed to read default brand profile file "));
  EXPECT_TRUE(log.contains("Loaded 20 default templates from JSON"));

  const auto& cpu = templates.at("VANTOR_EVENT_TYPE_HIGH_CPU");
  EXPECT_EQ(cpu.template_id, "default-vantor");
  EXPECT_EQ(cpu.brand_profile_id, "default");
  EXPECT_EQ(cpu.product_type, 3);
  EXPECT_EQ(cpu.event_type, "VANTOR_EVENT_TYPE_HIGH_CPU");
  EXPECT_TRUE(cpu.enabled);
  EXPECT_EQ(cpu.version, 1);
  pellis::EventConfig config;
  // The event configuration is stored as serialised protobuf bytes, not as JSON, so it has to be
  // parsed before its fields can be checked.
  ASSERT_TRUE(config.ParseFromString(cpu.event_config_data));
  EXPECT_EQ(static_cast<int>(config.vantor_event()), 1);  // stored as it stands
  EXPECT_EQ(config.popup_type(), pellis::POPUP_TYPE_TOAST);
  EXPECT_EQ(config.popup_placement(), pellis::POPUP_PLACEMENT_TOP_RIGHT);
  EXPECT_TRUE(config.auto_dismiss_config().enabled());
  EXPECT_EQ(config.auto_dismiss_config().dismiss_after_seconds(), 30);
  EXPECT_EQ(config.message_content().title(), "High CPU Usage Detected");

  const auto& peripheral = templates.at("DLP_EVENT_TYPE_PERIPHERAL_CONTROL");
  EXPECT_EQ(peripheral.template_id, "default-dlp-endpoint");
  EXPECT_EQ(peripheral.product_type, 2);
  // The message object is reused. ParseFromString clears it first, so the auto-dismiss settings of
  // the previous template cannot leak into the checks below.
  ASSERT_TRUE(config.ParseFromString(peripheral.event_config_data));
  EXPECT_EQ(static_cast<int>(config.dlp_event()), 10);
  EXPECT_EQ(config.popup_type(), pellis::POPUP_TYPE_MODAL);
  EXPECT_FALSE(config.has_auto_dismiss_config());
  EXPECT_EQ(config.exemption_config().exemption_requests(), pellis::USER_ACTION_TYPE_NONE);
  EXPECT_EQ(config.message_content().title(), "Unauthorized Device Access");
  EXPECT_EQ(templates.at("DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE").template_id, "default-dlp-inline");
}

TEST(DefaultTemplates, FileEntriesLoadAndABadEventConfigSkipsOnlyItsEntry) {
  TempDir dir;
  LogCapture log;
  // BAD has all its members with the right types, except that event_config is an array where an
  // object is needed.
  write_file(dir.path() / "default_templates.json",
             std::string(R"({"GOOD": )") + kGoodEntry + R"(,
  "BAD": {"template_id": "t-2", "brand_profile_id": "bp", "product_type": 1, "enabled": true,
          "version": 1, "event_config": [1, 2]}})");
  const auto templates = config::load_default_templates(dir.path());
  // GOOD loads although its message_content has an unknown member, so unknown members are ignored
  // there.
  ASSERT_EQ(templates.size(), 1u);
  const auto& good = templates.at("GOOD");
  EXPECT_EQ(good.template_id, "t-1");
  EXPECT_FALSE(good.enabled);
  // Too large for 32 bits, so a narrower type on the way would change it.
  EXPECT_EQ(good.version, 1700000000123);
  pellis::EventConfig config;
  ASSERT_TRUE(config.ParseFromString(good.event_config_data));
  // The file gives this enum by name and popup_type by number; both forms are accepted.
  EXPECT_EQ(config.dlp_event(), pellis::dlp::DLP_EVENT_TYPE_PERIPHERAL_CONTROL);
  EXPECT_EQ(config.message_content().body(), "B");
  EXPECT_TRUE(log.contains("Failed to create template for BAD: Failed to parse EventConfig from JSON: "));
  EXPECT_TRUE(log.contains("Loaded 1 default templates from JSON"));
}

TEST(DefaultTemplates, ARejectedFileYieldsAnEmptyMapWithoutTheBuiltInText) {
  // Each of these entries has one fault in a member of the entry itself, not inside event_config.
  const std::string entry_without_version =
      R"({"template_id": "t", "brand_profile_id": "b", "product_type": 1, "enabled": true, "event_config": {}})";
  const std::string entry_with_duplicate =
      R"({"template_id": "t", "brand_profile_id": "b", "product_type": 1, "enabled": true,
          "version": 1, "version": 2, "event_config": {}})";
  const std::string entry_with_float =
      R"({"template_id": "t", "brand_profile_id": "b", "product_type": 1.5, "enabled": true,
          "version": 1, "event_config": {}})";
  struct Case {
    std::string name;
    std::string text;
    std::string cause;
  };
  // The first case puts a valid entry next to the broken one. The map must still be empty, so one
  // faulty entry rejects its neighbours too.
  for (const Case& c : {
           Case{"missing version", std::string(R"({"GOOD": )") + kGoodEntry + R"(, "X": )" + entry_without_version + "}",
                "missing field `version`"},
           Case{"member given twice", R"({"X": )" + entry_with_duplicate + "}", "duplicate field `version`"},
           Case{"mistyped member", R"({"X": )" + entry_with_float + "}", "product_type"},
           Case{"entry not an object", R"({"X": 5})", "expected an EventTemplateEntry"},
           Case{"not JSON", "{", "parse error"},
           Case{"empty file", "", "parse error"},
           Case{"array", "[]", "expected a map"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    write_file(dir.path() / "default_templates.json", c.text);
    EXPECT_TRUE(config::load_default_templates(dir.path()).empty());
    EXPECT_TRUE(log.contains("Failed to parse default templates JSON: ")) << log.text();
    // The cause is matched as a part of the record, since the parser adds its own wording around
    // it.
    EXPECT_TRUE(log.contains(c.cause)) << log.text();
    // An empty map must not be mistaken for a missing file: the built-in text is for files that
    // could not be read.
    EXPECT_FALSE(log.contains("using embedded fallback"));
  }
}

TEST(DefaultFiles, TextFromTheFilesIsWrittenOutInTheLog) {
  // An event type's name with a line break, a record-shaped text, a carriage return and an escape
  // sequence, in a skipped entry and in a rejected file; a brand profile cut short after a DEL,
  // which the reader's complaint quotes.
  const std::string name = "X\n2026-01-01 00:00:00.000  INFO 1 1 config.cpp:1 FORGED\rover\x1b[2J";
  // The same name as it must appear in the log: each control character becomes visible text, so
  // the whole name stays on one line.
  const std::string shown = "X\\n2026-01-01 00:00:00.000  INFO 1 1 config.cpp:1 FORGED\\rover\\x1b[2J";
  const nlohmann::json entry = {{"template_id", "t"}, {"brand_profile_id", "b"}, {"product_type", 1},
                                {"enabled", true},    {"version", 1},          {"event_config", {{"priority", 1}}}};
  // dump() escapes the control characters, so the file is valid JSON and the loader gets the raw
  // characters back when it parses it.
  nlohmann::json skipped = {{name, entry}};
  // An array fails only when the event configuration is converted, which skips the entry.
  skipped[name]["event_config"] = nlohmann::json::array();
  nlohmann::json rejected = {{name, entry}};
  // A missing member fails earlier, while the entry is read, which rejects the file.
  rejected[name].erase("version");
  struct Case {
    std::string file;
    std::string text;
    std::string record;
  };
  // In the brand profile text the opening brace to the DEL make 20 characters, so the parser
  // reports the missing quote at column 21.
  for (const Case& c : {
           Case{"default_templates.json", skipped.dump(), "Failed to create template for " + shown + ": "},
           Case{"default_templates.json", rejected.dump(),
                "Failed to parse default templates JSON: " + shown + ": missing field `version`"},
           Case{"default_brand_profile.json", "{\"company_name\": \"A\x7f",
                "Failed to parse default brand profile JSON: [json.exception.parse_error.101] parse error "
                "at line 1, column 21: syntax error while parsing value - invalid string: missing closing "
                "quote; last read: '\"A\\x7f'"},
       }) {
    SCOPED_TRACE(c.record);
    TempDir dir;
    LogCapture log;
    // Each case writes one file but both loaders run, so the log also holds the records about the
    // other, missing file.
    write_file(dir.path() / c.file, c.text);
    (void)config::load_default_templates(dir.path());
    (void)config::load_default_brand_profile(dir.path());
    EXPECT_TRUE(log.contains(c.record)) << log.text();
    // The text hidden in the name claims process 1, while the check is given the id of this
    // process.
    EXPECT_TRUE(fixtures::holds_only_records(log.text(), {getpid()}));
  }
}

TEST(DefaultTemplates, DuplicatesElsewhereAreNotEntryMembers) {
  // A repeated member inside event_config or an unknown member given twice is not an error.
  TempDir dir;
  // Contrast with "version" given twice, which rejects the file: only the entry's known members
  // are checked for repeats.
  write_file(dir.path() / "default_templates.json",
             R"({"X": {"template_id": "t", "brand_profile_id": "b", "product_type": 1, "enabled": true,
                 "version": 1, "note": 1, "note": 2,
                 "event_config": {"priority": 1, "priority": 2}}})");
  const auto templates = config::load_default_templates(dir.path());
  ASSERT_EQ(templates.size(), 1u);
}

TEST(DefaultTemplates, UnreadableFileFallsBackToTheBuiltInText) {
  TempDir dir;
  LogCapture log;
  // The count of 20 shows that the text was turned down as unreadable. Had it been parsed, the
  // number in place of an entry would have given an empty map.
  write_file(dir.path() / "default_templates.json", "{\"\xff\xfe\": 1}");  // not UTF-8
  EXPECT_EQ(config::load_default_templates(dir.path()).size(), 20u);
  EXPECT_TRUE(log.contains("valid UTF-8"));
  // The file has to go first, since the folder takes the same name.
  std::filesystem::remove(dir.path() / "default_templates.json");
  std::filesystem::create_directory(dir.path() / "default_templates.json");  // a folder
  EXPECT_EQ(config::load_default_templates(dir.path()).size(), 20u);
}

TEST(DefaultBrandProfile, FileMalformedOrWithExtraMembers) {
  struct Case {
    std::string name;
    std::string text;
    db::BrandProfileInfo expected;
  };
  // What a malformed file gives: no name, no logo and a default colour.
  const db::BrandProfileInfo neutral{"", "", "#1976D2"};
  for (const Case& c : {
           // Unknown members are ignored, but a missing, mistyped or repeated one discards the
           // whole profile, including members that were fine.
           Case{"valid with extra member",
                R"({"company_name": "Acme", "logo_path": "acme.png", "theme_color": "#112233", "motto": "x"})",
                {"Acme", "acme.png", "#112233"}},
           Case{"not JSON", "company_name = Acme", neutral},
           Case{"missing member", R"({"company_name": "Acme", "logo_path": "acme.png"})", neutral},
           Case{"not a string", R"({"company_name": 1, "logo_path": "a", "theme_color": "b"})", neutral},
           Case{"member given twice",
                R"({"company_name": "A", "company_name": "B", "logo_path": "a", "theme_color": "b"})",
                neutral},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    write_file(dir.path() / "default_brand_profile.json", c.text);
    EXPECT_EQ(config::load_default_brand_profile(dir.path()), c.expected);
    // The parse failure must be logged exactly when the neutral profile comes back, so the valid
    // case also proves that nothing is reported.
    EXPECT_EQ(log.contains("Failed to parse default brand profile JSON: "), c.expected == neutral);
  }
}

}  // namespace
