#include "service/config.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/template.pb.h"
#include "proto/json.h"

namespace config {

namespace {

// The whole file as UTF-8 text, or the reason it could not be read.
base::Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty()) return base::Error("no file path");
  if (std::filesystem::is_directory(path, ec)) return base::Error("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Error("read error");
  if (!text::is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
  return text;
}

// Parses `text` and rejects a known member given twice in one object at `member_depth` (1 = the
// top object, 2 = an object that is a member value of the top object). Without this the reader
// would silently keep the last of the two values.
base::Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text,
                                                        std::size_t member_depth,
                                                        const std::set<std::string>& known) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (open_objects.size() == member_depth && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (known.contains(key) && !open_objects.back().insert(key).second && !duplicate) {
            duplicate = key;
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    auto json = nlohmann::json::parse(text.begin(), text.end(), callback);
    if (duplicate) return base::Error(fmt::format("duplicate field `{}`", *duplicate));
    return json;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
}

const char* json_type_name(const nlohmann::json& value) { return value.type_name(); }

base::Result<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return base::Error(fmt::format("missing field `{}`", name));
  if (!it->is_string()) {
    return base::Error(fmt::format("invalid type for field `{}`: {}, expected a string", name,
                                   json_type_name(*it)));
  }
  return it->get<std::string>();
}

base::Result<std::int64_t> integer_member(const nlohmann::json& object, const char* name,
                                          std::int64_t min, std::int64_t max) {
  auto it = object.find(name);
  if (it == object.end()) return base::Error(fmt::format("missing field `{}`", name));
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) {
      return base::Error(fmt::format("invalid value for field `{}`: {} out of range", name, value));
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < min || value > max) {
      return base::Error(fmt::format("invalid value for field `{}`: {} out of range", name, value));
    }
    return value;
  }
  return base::Error(fmt::format("invalid type for field `{}`: {}, expected an integer", name,
                                 json_type_name(*it)));
}

base::Result<bool> bool_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return base::Error(fmt::format("missing field `{}`", name));
  if (!it->is_boolean()) {
    return base::Error(fmt::format("invalid type for field `{}`: {}, expected a boolean", name,
                                   json_type_name(*it)));
  }
  return it->get<bool>();
}

// One entry of the templates file, before its "event_config" is turned into an EventConfig.
struct TemplateEntry {
  std::string template_id;
  std::string brand_profile_id;
  std::int32_t product_type = 0;
  bool enabled = false;
  std::int64_t version = 0;
  nlohmann::json event_config;
};

base::Result<TemplateEntry> read_entry(const std::string& name, const nlohmann::json& value) {
  auto fail = [&](const base::Error& e) {
    return base::Error(fmt::format("{}: {}", name, e.message()));
  };
  if (!value.is_object()) {
    return base::Error(fmt::format("{}: invalid type: {}, expected an EventTemplateEntry object",
                                   name, json_type_name(value)));
  }
  TemplateEntry entry;
  auto template_id = string_member(value, "template_id");
  if (!template_id) return fail(template_id.error());
  auto brand = string_member(value, "brand_profile_id");
  if (!brand) return fail(brand.error());
  auto product_type = integer_member(value, "product_type", INT32_MIN, INT32_MAX);
  if (!product_type) return fail(product_type.error());
  auto enabled = bool_member(value, "enabled");
  if (!enabled) return fail(enabled.error());
  auto version = integer_member(value, "version", INT64_MIN, INT64_MAX);
  if (!version) return fail(version.error());
  auto config = value.find("event_config");
  if (config == value.end()) return fail(base::Error("missing field `event_config`"));
  entry.template_id = std::move(*template_id);
  entry.brand_profile_id = std::move(*brand);
  entry.product_type = static_cast<std::int32_t>(*product_type);
  entry.enabled = *enabled;
  entry.version = *version;
  entry.event_config = *config;
  return entry;
}

std::string read_or_fallback(const std::filesystem::path& path, std::string_view fallback,
                             std::string_view what) {
  auto text = read_text_file(path);
  if (text) return std::move(*text);
  QLOG_WARN("Failed to read default {} file {}: {}, using embedded fallback", what, path.string(),
            text.error().message());
  return std::string(fallback);
}

}  // namespace

db::TemplateMap parse_default_templates(std::string_view text) {
  static const std::set<std::string> known = {"template_id", "brand_profile_id", "product_type",
                                              "enabled",     "version",          "event_config"};
  auto parsed = [&]() -> base::Result<std::vector<std::pair<std::string, TemplateEntry>>> {
    ASSIGN_OR_RETURN(auto json, parse_rejecting_duplicates(text, 2, known));
    if (!json.is_object()) {
      return base::Error(
          fmt::format("invalid type: {}, expected a map", json_type_name(json)));
    }
    std::vector<std::pair<std::string, TemplateEntry>> entries;
    for (auto it = json.begin(); it != json.end(); ++it) {
      ASSIGN_OR_RETURN(auto entry, read_entry(it.key(), it.value()));
      entries.emplace_back(it.key(), std::move(entry));
    }
    return entries;
  }();
  if (!parsed) {
    QLOG_ERROR("Failed to parse default templates JSON: {}", parsed.error().message());
    return {};
  }

  db::TemplateMap templates;
  for (auto& [name, entry] : *parsed) {
    auto config = proto::message_from_json<pellis::EventConfig>(entry.event_config);
    if (!config) {
      const auto text_of_error =
          fmt::format("Failed to parse EventConfig from JSON: {}", config.error().message());
      QLOG_ERROR("Failed to create template for {}: {}", name, text_of_error);
      continue;
    }
    db::EventTemplate tmpl;
    tmpl.template_id = std::move(entry.template_id);
    tmpl.brand_profile_id = std::move(entry.brand_profile_id);
    tmpl.product_type = entry.product_type;
    tmpl.event_type = name;
    tmpl.enabled = entry.enabled;
    tmpl.version = entry.version;
    if (!config->SerializeToString(&tmpl.event_config_data)) {
      QLOG_ERROR("Failed to create template for {}: {}", name,
                 "Failed to encode EventConfig");
      continue;
    }
    templates.insert_or_assign(name, std::move(tmpl));
  }
  QLOG_INFO("Loaded {} default templates from JSON", templates.size());
  return templates;
}

db::BrandProfileInfo parse_default_brand_profile(std::string_view text) {
  static const std::set<std::string> known = {"company_name", "logo_path", "theme_color"};
  auto parsed = [&]() -> base::Result<db::BrandProfileInfo> {
    ASSIGN_OR_RETURN(auto json, parse_rejecting_duplicates(text, 1, known));
    if (!json.is_object()) {
      return base::Error(fmt::format("invalid type: {}, expected struct BrandProfileInfo",
                                     json_type_name(json)));
    }
    ASSIGN_OR_RETURN(auto company, string_member(json, "company_name"));
    ASSIGN_OR_RETURN(auto logo, string_member(json, "logo_path"));
    ASSIGN_OR_RETURN(auto color, string_member(json, "theme_color"));
    return db::BrandProfileInfo{std::move(company), std::move(logo), std::move(color)};
  }();
  if (!parsed) {
    QLOG_ERROR("Failed to parse default brand profile JSON: {}", parsed.error().message());
    return db::BrandProfileInfo{"", "", std::string(FALLBACK_THEME_COLOR)};
  }
  return std::move(*parsed);
}

db::TemplateMap load_default_templates(const std::filesystem::path& assets_dir) {
  return parse_default_templates(read_or_fallback(
      assets_dir / DEFAULT_TEMPLATES_FILE, DEFAULT_TEMPLATES_JSON, "templates"));
}

db::BrandProfileInfo load_default_brand_profile(const std::filesystem::path& assets_dir) {
  return parse_default_brand_profile(read_or_fallback(
      assets_dir / DEFAULT_BRAND_PROFILE_FILE, DEFAULT_BRAND_PROFILE_JSON, "brand profile"));
}

db::TemplateMap load_default_templates() {
  return parse_default_templates(
      read_or_fallback(paths::asset_file_path(std::string(DEFAULT_TEMPLATES_FILE)),
                       DEFAULT_TEMPLATES_JSON, "templates"));
}

db::BrandProfileInfo load_default_brand_profile() {
  return parse_default_brand_profile(
      read_or_fallback(paths::asset_file_path(std::string(DEFAULT_BRAND_PROFILE_FILE)),
                       DEFAULT_BRAND_PROFILE_JSON, "brand profile"));
}

}  // namespace config
