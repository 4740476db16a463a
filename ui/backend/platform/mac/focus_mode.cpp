/*
 * Decides whether do-not-disturb is on. If the assertions database exists, an external tool counts
 * its unfinished entries, trying one table layout and then the other, and any count above zero
 * means active. If it does not exist, the GNOME banner setting answers where it is installed.
 * Every failure on the way ends in "inactive".
 */
#include "ui/backend/platform/mac/focus_mode.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "ui/backend/run_tool.h"

namespace mac::focus_mode {

namespace {

constexpr const char* NOTIFICATIONS_SCHEMA = "org.gnome.desktop.notifications";
constexpr const char* SHOW_BANNERS_KEY = "show-banners";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unsigned 32-bit decimal, an optional leading "+"; anything else is 0.
std::uint32_t parse_count(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Only one sign is dropped, so "+7" gives 7, while "+" and "++7" give 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: "4294967295" is accepted and
    // "4294967296" gives 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

namespace detail {

// An assertion without an end date has no set end and counts as active.
std::string first_query(std::uint64_t now) {
  return fmt::format("SELECT count(*) FROM ZASSERTIONS WHERE ZENDDATE IS NULL OR ZENDDATE > {};",
                     now);
}

std::string second_query(std::uint64_t now) {
  return fmt::format("SELECT count(*) FROM ASSERTIONS  WHERE endDate  IS NULL OR endDate  > {};",
                     now);
}

bool query_assertions(const std::string& tool, const std::string& db_path, std::uint64_t now) {
  for (const std::string& query : {first_query(now), second_query(now)}) {
    base::Result<run_tool::Output> out = run_tool::run(tool, {db_path, query});
    // A tool that does not start or exits with an error, as sqlite3 does for a missing table,
    // leads to the next layout. The first query that succeeds decides, even with a count of 0.
    if (!out || out->exit_status != 0) continue;
    const std::uint32_t count = parse_count(text::utf8_lossy(out->stdout_text));
    const bool active = count != 0;
    QLOG_DEBUG("DoNotDisturb assertion count={} (active={})", count, active);
    return active;
  }
  QLOG_DEBUG("Could not query DoNotDisturb DB — assuming Focus mode inactive");
  return false;
}

std::optional<bool> desktop_do_not_disturb() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  // TRUE also searches the parent sources. The lookup comes first because GLib aborts the program
  // when settings are created by the name of a schema that is not installed.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, NOTIFICATIONS_SCHEMA, TRUE);
  if (schema == nullptr) return std::nullopt;
  std::unique_ptr<GSettingsSchema, void (*)(GSettingsSchema*)> schema_ref(schema,
                                                                         g_settings_schema_unref);
  // Reading a key that the schema lacks would abort as well.
  if (!g_settings_schema_has_key(schema, SHOW_BANNERS_KEY)) return std::nullopt;
  std::unique_ptr<GSettings, void (*)(gpointer)> settings(
      g_settings_new_full(schema, nullptr, nullptr), g_object_unref);
  // Inverted: banners shown means do-not-disturb is off.
  return !g_settings_get_boolean(settings.get(), SHOW_BANNERS_KEY);
}

}  // namespace detail

bool is_focus_mode_active() {
  const char* home = std::getenv("HOME");
  // The lossy conversion changes text that is not valid UTF-8, so such a path is treated like a
  // missing one.
  if (home == nullptr || text::utf8_lossy(home) != home) {
    QLOG_DEBUG("HOME not set — assuming Focus mode inactive");
    return false;
  }
  const std::string db_path = fmt::format("{}/Library/DoNotDisturb/DB/Assertions.db", home);
  std::error_code ec;
  // The error code overload does not throw; a failed check counts as a missing file.
  if (!std::filesystem::exists(db_path, ec)) {
    // Tests whether there is a setting at all, not its value, so a stored false is returned here
    // too.
    if (const std::optional<bool> dnd = detail::desktop_do_not_disturb()) {
      QLOG_DEBUG("DoNotDisturb Assertions.db not found — desktop notification banners {} (active={})",
                 *dnd ? "off" : "on", *dnd);
      return *dnd;
    }
    QLOG_DEBUG("DoNotDisturb Assertions.db not found — Focus mode inactive");
    return false;
  }
  return detail::query_assertions(SQLITE_TOOL, db_path, now_seconds());
}

}  // namespace mac::focus_mode
