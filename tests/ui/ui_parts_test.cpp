// Translation documents and lookup, embedded images and the resolution of a notice's images.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pellis/template.pb.h"
#include "tests/fixtures/temp_dir.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/i18n.h"
#include "ui/backend/svc_client.h"
#include "ui_test_support.h"

namespace {

using ui_test::LogFile;

// Every "{name}" in a text.
std::set<std::string> placeholders(const std::string& text) {
  // Only lower-case letters and underscores count as a name, so "{count}" matches while "{Count}"
  // or "{count2}" would pass unnoticed. The pattern is static because building a regex is costly
  // and this runs twice for every compared key.
  static const std::regex PLACEHOLDER(R"(\{[a-z_]+\})");
  std::set<std::string> out;
  // A default-constructed iterator marks the end of the matches. Collecting into a set drops order
  // and repeats, so a translation may move a placeholder to another place in the sentence and
  // still compare equal.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), PLACEHOLDER);
       it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// English is the reference: every other document must have its groups, keys and placeholders, with
// non-empty text. A key added to English alone fails here for each remaining language.
TEST(TranslationTest, EveryDocumentHasTheSameKeysAndPlaceholdersInItsOwnWords) {
  const nlohmann::ordered_json english =
      nlohmann::ordered_json::parse(i18n::translation_document(pellis::LOCALE_EN_US));
  // The order matters too, since it is compared as a vector with the groups in document order.
  const std::vector<std::string> groups = {"statuses", "ui", "charts", "errors"};
  std::size_t keys = 0;
  // Sums the members over all groups, so adding or removing an English key means changing the 72
  // below.
  for (const auto& [group, members] : english.items()) keys += members.size();
  EXPECT_EQ(keys, 72u);

  std::set<std::string> names;
  // Several locale numbers share a document, as the two Spanish tags do, so the 19 numbers from 0
  // to 18 give 17 names. The set makes each document be checked once.
  for (int locale = 0; locale <= 18; ++locale) names.insert(std::string(i18n::document_name(locale)));
  ASSERT_EQ(names.size(), 17u);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::optional<std::string_view> text = i18n::embedded_document(name);
    ASSERT_TRUE(text.has_value());
    // The ordered variant keeps the keys as the document lists them; plain nlohmann::json would
    // sort them and hide a difference in order.
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> doc_groups;
    for (const auto& [group, members] : doc.items()) doc_groups.push_back(group);
    EXPECT_EQ(doc_groups, groups);
    std::size_t same_as_english = 0;
    for (const std::string& group : groups) {
      const auto& theirs = doc[group];
      const auto& ours = english[group];
      // Vectors rather than sets, so the keys must come in the English order as well as have the
      // same names.
      std::vector<std::string> their_keys, our_keys;
      for (const auto& [k, v] : theirs.items()) {
        their_keys.push_back(k);
        // Fatal because get<std::string>() on the next line throws for a value of another type.
        ASSERT_TRUE(v.is_string()) << group << "." << k;
        EXPECT_FALSE(v.get<std::string>().empty()) << group << "." << k;
      }
      for (const auto& [k, v] : ours.items()) our_keys.push_back(k);
      EXPECT_EQ(their_keys, our_keys) << group;
      for (const auto& [k, v] : ours.items()) {
        // A missing key has already failed the key comparison above. Reading it through the const
        // operator[] would be undefined, so it is skipped here.
        if (!theirs.contains(k)) continue;
        const std::string text = theirs[k].get<std::string>();
        EXPECT_EQ(placeholders(text), placeholders(v.get<std::string>())) << group << "." << k;
        if (text == v.get<std::string>()) ++same_as_english;
      }
    }
    // The product name stays as it is in every language.
    EXPECT_NE(doc["ui"]["review_in_lumetra"].get<std::string>().find("Lumetra"), std::string::npos);
    EXPECT_NE(doc["ui"]["location_dialog_mac_option_2"].get<std::string>().find("Lumetra Menu"),
              std::string::npos);
    if (name != "en.json") {
      // Up to 11 of the 72 texts may equal the English ones. The English document is exempt
      // because it is compared with itself and all 72 match.
      EXPECT_LT(same_as_english, 12u) << "mostly untranslated";
    }
  }
}

// A failed lookup gives back the key itself, so the page still has something to show, and the log
// tells a missing key from one that names a group.
TEST(TranslationTest, LookupOfKeysGroupsMissingKeysAndPlaceholders) {
  LogFile::instance().mark();
  const nlohmann::json en = nlohmann::json::parse(i18n::translation_document(pellis::LOCALE_EN_US));
  const i18n::Params three{{"count", "3"}};
  const i18n::Params unused{{"expiry", "x"}};
  struct Case {
    std::string key;
    const i18n::Params* params;
    std::string text;
  };
  // Parameters replace only placeholders of their own name: count=3 turns "+{count} more" into "+3
  // more", while expiry leaves the text untouched. The failing keys stop at a group, at an unknown
  // member, at an empty segment and beyond a string that has no members.
  const std::vector<Case> cases = {
      {"statuses.exemption_pending", nullptr, "Exemption Request Submitted"},
      {"ui.more_notifications_plural", &three, "+3 more notifications"},
      {"ui.more_notifications_plural", nullptr, "+{count} more notifications"},
      {"ui.more_notifications_plural", &unused, "+{count} more notifications"},
      {"statuses", nullptr, "statuses"},
      {"statuses.nothing", nullptr, "statuses.nothing"},
      {"statuses..exemption_pending", nullptr, "statuses..exemption_pending"},
      {"statuses.exemption_pending.more", nullptr, "statuses.exemption_pending.more"},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(i18n::lookup(en, c.key, c.params), c.text) << c.key;
  const std::string log = LogFile::instance().since_mark();
  // The newline ends the searched text on purpose: without it, a record about a longer key that
  // starts with "statuses" would match as well.
  EXPECT_NE(log.find("Translation value is not a string: statuses\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Translation key not found: statuses.nothing\n"), std::string::npos);
  EXPECT_EQ(i18n::lookup(nlohmann::json::object(), "ui.ok_button"), "ui.ok_button");

  // Spanish is one document for both tags; the Portuguese ones differ.
  EXPECT_EQ(i18n::document_name(pellis::LOCALE_ES_ES), i18n::document_name(pellis::LOCALE_ES_419));
  EXPECT_NE(i18n::translation_document(pellis::LOCALE_PT_BR),
            i18n::translation_document(pellis::LOCALE_PT_PT));
  // A tag the locale table does not know reads English; so does 0.
  EXPECT_EQ(view_main::load_translations("C").at("C"),
            nlohmann::json::parse(i18n::translation_document(pellis::LOCALE_EN_US)));
  EXPECT_EQ(i18n::document_name(0), "en.json");
  // Numbers beyond the table read English too, so a locale value this program does not know still
  // gives a usable document.
  EXPECT_EQ(i18n::document_name(99), "en.json");
}

TEST(TranslationTest, TranslateUsesTheStateLocaleAndWarnsWithoutADocument) {
  LogFile::instance().mark();
  // The state holds the table for de-DE only, which is what leaves the later switch to "xx"
  // without any translations.
  auto state = ui_test::make_state(nullptr, "de-DE");
  // Comparing against the English word instead of the exact German one lets the translation be
  // reworded without breaking the test.
  EXPECT_NE(app::translate(*state, "ui.dismiss_button"), "Dismiss");
  EXPECT_EQ(svc_client::translate_if_prefixed(*state, "plain text"), "plain text");
  EXPECT_EQ(svc_client::translate_if_prefixed(*state, "i18n::ui.ok_button"),
            app::translate(*state, "ui.ok_button"));
  {
    // The locale is shared state guarded by this mutex; the block releases it before translate is
    // called on the same state.
    std::lock_guard lock(state->locale_mutex);
    state->locale = "xx";
  }
  // With no table for the locale the key comes back as it is; there is no fallback to English at
  // this point.
  EXPECT_EQ(app::translate(*state, "ui.ok_button"), "ui.ok_button");
  EXPECT_NE(LogFile::instance().since_mark().find("No translations found for locale: xx"),
            std::string::npos);
}

// Values outside 0 to 5, here 6 and -1, share the key of 0, so a status added on the service's
// side still gets a text.
TEST(TranslationTest, ExemptionStatusKeys) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "statuses.exemption_unspecified"}, {1, "statuses.exemption_pending"},
      {2, "statuses.exemption_approved"},    {3, "statuses.exemption_denied"},
      {4, "statuses.exemption_expired"},     {5, "statuses.exemption_auto_granted"},
      {6, "statuses.exemption_unspecified"}, {-1, "statuses.exemption_unspecified"},
  };
  for (const auto& [status, key] : cases) EXPECT_EQ(svc_client::exemption_status_key(status), key);
}

// A decoder written apart from the code under test, for standard padded base64 only. For "Zg==", Z
// is 25 and g is 32, so acc becomes 25 * 64 + 32 = 1632 with 12 bits; shifting right by 4 gives
// 102, the letter "f". The 4 bits left over are dropped at the padding.
std::string decode_base64(const std::string& text) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // acc is not cleared between characters: old bits move up and fall off the top, which is well
    // defined for an unsigned type.
    acc = (acc << 6) | static_cast<std::uint32_t>(ALPHABET.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask removes the higher bits that earlier rounds have already written out.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Names are matched exactly, including case, and each image must carry the media type of its
// extension. The contents are decoded as well, so a correct prefix on the wrong bytes fails.
TEST(EmbeddedAssetsTest, DataUrlsOfEveryImage) {
  EXPECT_EQ(embedded_assets::base64(""), "");
  EXPECT_EQ(embedded_assets::base64("f"), "Zg==");
  EXPECT_EQ(embedded_assets::base64("fo"), "Zm8=");
  EXPECT_EQ(embedded_assets::base64("foo"), "Zm9v");
  // These bytes cover both symbols of the alphabet and the high bit. 0xFB 0xFF splits into 111110,
  // 111111 and 1111 padded with 00, that is 62, 63 and 60, or "+", "/" and "8". Bytes
  // sign-extended from char would give another result.
  EXPECT_EQ(embedded_assets::base64("\xfb\xff"), "+/8=");

  const std::vector<std::string> svgs = {
      "before_click.svg", "after_click.svg", "device.svg", "wifi.svg", "internet.svg",
      "apps.svg", "app_degradation.svg", "browser_degradation.svg", "device_degradation.svg",
      "dlp_event.svg", "isp_degradation.svg", "wifi_degradation.svg", "corvantis_logo.svg"};
  const std::vector<std::string> pngs = {"approved.png", "denied.png", "location_settings.png"};
  for (const std::string& name : svgs) {
    const std::optional<std::string> url = embedded_assets::embedded_asset_data_url(name);
    ASSERT_TRUE(url) << name;
    const std::string prefix = "data:image/svg+xml;base64,";
    // Fatal because the substr below throws when the URL is shorter than the prefix.
    ASSERT_EQ(url->substr(0, prefix.size()), prefix) << name;
    // The file has to start with the tag itself, so an XML declaration or a byte order mark in
    // front of it fails.
    EXPECT_EQ(decode_base64(url->substr(prefix.size())).substr(0, 4), "<svg") << name;
  }
  for (const std::string& name : pngs) {
    const std::optional<std::string> url = embedded_assets::embedded_asset_data_url(name);
    ASSERT_TRUE(url) << name;
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url->substr(0, prefix.size()), prefix) << name;
    // The eight bytes are the PNG signature.
    EXPECT_EQ(decode_base64(url->substr(prefix.size())).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  }
  EXPECT_FALSE(embedded_assets::embedded_asset_data_url("Wifi.svg"));
  EXPECT_FALSE(embedded_assets::embedded_asset_data_url("nothing.png"));
}

TEST(EmbeddedAssetsTest, NoticeImagesResolveToDataUrlsFilesOrFallbacks) {
  fixtures::TempDir dir;
  const std::string logo = (dir / "brand.png").string();
  fixtures::write_file(logo, "png");
  const std::string approved = *embedded_assets::embedded_asset_data_url("approved.png");
  const std::string brand = *embedded_assets::embedded_asset_data_url("corvantis_logo.svg");
  const std::string device = *embedded_assets::embedded_asset_data_url("device_degradation.svg");
  const std::string dlp = *embedded_assets::embedded_asset_data_url("dlp_event.svg");
  // This file is not created, so its path drives the fallbacks.
  const std::string missing = (dir / "gone.svg").string();

  LogFile::instance().mark();
  // Each path goes through both functions, which differ when there is no file: a logo falls back
  // to the brand image, an icon to the image of its event.
  struct Case {
    std::string path;
    std::string event;  // for icons
    std::string logo_result;
    std::string icon_result;
  };
  // An empty path keeps an empty logo but still lets the event choose an icon. A missing file with
  // no event comes back as the unchanged path for the icon.
  const std::vector<Case> cases = {
      {"", "VANTOR_EVENT_TYPE_HIGH_MEMORY", "", device},
      {"", "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE", "", dlp},
      {"", "VANTOR_EVENT_TYPE_UNSPECIFIED", "", ""},
      {"", "", "", ""},
      {"data:image/png;base64,AAAA", "", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"/Library/Application Support/Corvantis/Quenlow/Assets/approved.png", "", approved, approved},
      {logo, "VANTOR_EVENT_TYPE_HIGH_CPU", logo, logo},
      {missing, "VANTOR_EVENT_TYPE_HIGH_CPU", brand, device},
      {missing, "", brand, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.event);
    EXPECT_EQ(embedded_assets::resolve_asset_path(c.path), c.logo_result);
    EXPECT_EQ(embedded_assets::resolve_icon_path(c.path, c.event), c.icon_result);
  }
  const std::string log = LogFile::instance().since_mark();
  // Two rows use the missing path and each calls both functions once, hence two records per
  // function. The events differ between those rows, but the logo function does not take one.
  EXPECT_EQ(ui_test::count_of(log, "[resolve_asset_path] file not found on disk: '" + missing +
                                       "', using fallback"),
            2u);
  EXPECT_EQ(ui_test::count_of(log, "[resolve_icon_path] file not found on disk: '" + missing +
                                       "', trying event_name fallback"),
            2u);

  // A path written with backslashes that exists comes back with forward slashes.
  const std::string backslashed = (dir / "a\\b.png").string();
  // A backslash is an ordinary character in a POSIX file name, so this makes a single file and the
  // path exists exactly as written.
  fixtures::write_file(backslashed, "png");
  std::string forward = backslashed;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  EXPECT_EQ(embedded_assets::resolve_asset_path(backslashed), forward);

  // Names starting with VANTOR_EVENT_TYPE_ must match whole, so HIGH_CPU_X gets nothing, while the
  // upper-case DLP_EVENT_TYPE_ prefix is enough by itself.
  const std::vector<std::pair<std::string, std::string>> icons = {
      {"VANTOR_EVENT_TYPE_HIGH_DISK", "device_degradation.svg"},
      {"VANTOR_EVENT_TYPE_WIFI_SIGNAL_DEGRADATION_SSID_CHANGE", "wifi_degradation.svg"},
      {"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED", "isp_degradation.svg"},
      {"VANTOR_EVENT_TYPE_OS_CAUSED_APP_DEGRADATION", "app_degradation.svg"},
      {"VANTOR_EVENT_TYPE_BROWSER_CAUSED_APP_DEGRADATION", "browser_degradation.svg"},
      {"DLP_EVENT_TYPE_", "dlp_event.svg"},
      {"dlp_event_type_x", ""},
      {"VANTOR_EVENT_TYPE_HIGH_CPU_X", ""},
  };
  for (const auto& [event, icon] : icons) {
    // An empty string in the table stands for no icon, since value_or turns the absent result into
    // one.
    EXPECT_EQ(embedded_assets::event_name_icon(event).value_or(""), icon) << event;
  }
}

}  // namespace
