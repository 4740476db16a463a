// Whether the user has a do-not-disturb mode on, so that notices that dismiss themselves are
// not shown. Never fails: every problem counts as the mode being off.
//
// The check counts unfinished assertions in the user's Do Not Disturb database
// ("$HOME/Library/DoNotDisturb/DB/Assertions.db") with the sqlite3 tool. Desktops without that
// database may have a switch of their own: GNOME's notification banners setting, read through
// GSettings where its schema is installed, decides then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mac::focus_mode {

inline constexpr const char* SQLITE_TOOL = "/usr/bin/sqlite3";

bool is_focus_mode_active();

namespace detail {
// The two queries (two layouts of the assertions table) for the time `now` in Unix seconds.
std::string first_query(std::uint64_t now);
std::string second_query(std::uint64_t now);
// Steps through both queries on `db_path` with `tool`; false when neither runs.
bool query_assertions(const std::string& tool, const std::string& db_path, std::uint64_t now);
// The desktop's do-not-disturb switch: true when GNOME's notification banners are off;
// nothing when the desktop has no such setting.
std::optional<bool> desktop_do_not_disturb();
}  // namespace detail

}  // namespace mac::focus_mode
