// The default event templates and brand profile, loaded once at start.
//
// Each comes from a JSON file in the Assets folder ("default_templates.json",
// "default_brand_profile.json"), which the portal's assets archive may place there, and from a
// text built into the program when the file cannot be read. Neither load ever fails: a malformed
// templates file yields an empty map, a malformed brand-profile file a neutral brand.
#pragma once

#include <filesystem>
#include <string_view>

#include "service/db_types.h"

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
