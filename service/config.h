// The default event templates and brand profile, loaded once at start.
//
// Each comes from a JSON file in the Assets folder ("default_templates.json",
// "default_brand_profile.json"), which the portal's assets archive may place there, and from a
// text built into the program when the file cannot be read. Neither load ever fails: a malformed
// templates file yields an empty map, a malformed brand-profile file a neutral brand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async_lock.h"
#include "base/error.h"
#include "service/db_types.h"
#include "service/notification_app.h"

namespace config {

inline constexpr std::string_view DEFAULT_TEMPLATES_FILE = "default_templates.json";
inline constexpr std::string_view DEFAULT_BRAND_PROFILE_FILE = "default_brand_profile.json";

// The built-in texts, in the file formats: an object of template entries by event type name, and
// one brand profile object. Embedded at build time from service/defaults/*.json.
extern const std::string_view DEFAULT_TEMPLATES_JSON;
extern const std::string_view DEFAULT_BRAND_PROFILE_JSON;

// The colour of the brand profile that stands in for a malformed brand-profile file.
inline constexpr std::string_view FALLBACK_THEME_COLOR = "#1976D2";

// From the system Assets folder (paths::asset_file_path).
db::TemplateMap load_default_templates();
db::BrandProfileInfo load_default_brand_profile();

// From the given folder instead (tests, tools).
db::TemplateMap load_default_templates(const std::filesystem::path& assets_dir);
db::BrandProfileInfo load_default_brand_profile(const std::filesystem::path& assets_dir);

// The parsing steps on a text that was read.
db::TemplateMap parse_default_templates(std::string_view text);
db::BrandProfileInfo parse_default_brand_profile(std::string_view text);

}  // namespace config

// ---- Sync with the portal -------------------------------------------------------------------
// Keeping the portal's configuration and images on the device: the daily sync task, the combined
// fetch (configuration, then assets) that credentials and plug-in notices trigger as well, and
// the extraction of the portal's image archive into the Assets folder.
namespace config {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds CONFIG_SYNC_INTERVAL{86'400};

// Limits of one assets archive, counted on the bytes actually unpacked.
inline constexpr std::size_t MAX_ZIP_ENTRIES = 100;
inline constexpr std::uint64_t MAX_ZIP_ENTRY_SIZE = 512'000;
inline constexpr std::uint64_t MAX_ZIP_TOTAL_SIZE = 5'242'880;
// Compared without regard to ASCII letter case.
inline constexpr std::array<std::string_view, 5> ALLOWED_ASSET_EXTENSIONS = {"png", "svg", "jpg",
                                                                             "jpeg", "json"};

// The downloaded archive, in the Assets folder until it has been unpacked.
inline constexpr std::string_view ASSETS_ARCHIVE_NAME = "update.zip";
// The file an entry is unpacked into before it takes its own name (its extension is never
// allowed for an entry, so no entry can write it).
inline constexpr std::string_view PARTIAL_ENTRY_NAME = ".entry.part";

// The daily task: a fetch at once and then every CONFIG_SYNC_INTERVAL, until the shutdown
// broadcast. A failed fetch is logged; a shutdown during a fetch is acted on when it ends.
asio::awaitable<void> run_config_sync(notification_app::NotificationAppRef app,
                                      svc::ShutdownReceiver shutdown);

// Configuration first, then assets. Returns the configuration step's error (the assets step is
// then skipped); the assets step's failures are logged and handled there, never returned.
// Safe to run on several paths at once.
asio::awaitable<base::Status> fetch_and_store(notification_app::NotificationAppRef app);

// Fetches the configuration (sending the stored version) and stores it with its version.
asio::awaitable<base::Status> fetch_and_store_config(notification_app::NotificationAppRef app);

// Fetches the assets archive (sending the stored version), unpacks it into the Assets folder and
// records its version. Failures are logged and passed to the authorisation-failure reaction.
asio::awaitable<void> fetch_and_store_assets(notification_app::NotificationAppRef app);

// Unpacks the allowed image and JSON files of a ZIP archive directly into `target_dir`, within
// the entry-count and size limits. Every file is written as a regular file, never through a
// link. Blocking: runs on the blocking pool.
base::Status extract_assets_zip(const std::filesystem::path& archive,
                                const std::filesystem::path& target_dir);

}  // namespace config
