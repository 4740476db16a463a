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
#include "logger/logger.h"
#include "pellis/template.pb.h"
#include "proto/json.h"

namespace config {

// The built-in default template set, in the format of "default_templates.json". Event type
// numbers inside "event_config" are kept as they stand; lookups go by the member name.
const std::string_view DEFAULT_TEMPLATES_JSON = R"json({
  "VANTOR_EVENT_TYPE_HIGH_CPU": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 1,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "High CPU Usage Detected",
        "body": "Your CPU usage is exceeding normal that might affect your experience. Consider closing unused applications or browser tabs."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_HIGH_MEMORY": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 2,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "High Memory Usage Detected",
        "body": "Your device is running low on memory, which may cause applications to slow down or crash. Consider closing unused applications or restarting your device."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_HIGH_DISK": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 3,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "High Disk Usage Detected",
        "body": "Your device's disk has been under very high load, this can lead to significant performance slowdowns. Consider closing high disk usage applications or restarting your device."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_WIFI_SIGNAL_DEGRADATION": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 4,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "WiFi Signal Degraded",
        "body": "Your WiFi signal is degraded. Please check your device WiFi. If problems persist, consider switching the network, moving close to or restarting the router."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_WIFI_CONGESTION": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 5,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "WiFi Network Congested",
        "body": "Your Wifi router is likely congested and can cause performance issues. Please consider disconnecting unused devices if possible."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_WIFI_DISCONNECTED": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 15,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "WiFi Disconnected",
        "body": "You're not connected to WiFi and won't be able to access internet applications."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_WIFI_SIGNAL_DEGRADATION_SSID_CHANGE": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 16,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Wifi Signal Degradation",
        "body": "The WiFi you are currently connected to has poorer connection quality than your previous WiFi. This may impact performance."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 6,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Internet Connection Lost",
        "body": "Your device is not connected to the internet. Please check all your connections."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_ISP_WIDESPREAD_ISSUE": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 7,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "ISP Issue Detected",
        "body": "Your Internet Service Provider (ISP) is having an issue. This might cause a performance degradation."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_APPLICATION_OUTAGE": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 8,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Application Outage",
        "body": "{app_name} is experiencing an outage and may be inaccessible. We will notify you once the application is restored."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_APPLICATION_DEGRADATION": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 9,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Application Performance Issue",
        "body": "{app_name} is having a widespread performance issue. We will notify you once it is resolved."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_OS_CAUSED_APP_DEGRADATION": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 10,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "OS Compatibility Issue",
        "body": "{app_name} might be performing poorly due to your OS version - similar issue seen across multiple users. Please consider updating your OS version."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_BROWSER_CAUSED_APP_DEGRADATION": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 11,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Browser Compatibility Issue",
        "body": "{app_name} might be performing poorly on your browser - similar issue seen across multiple users."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_APP_NOT_ACCESSIBLE_GW": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 12,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "VPN Connection Required",
        "body": "You are unable to access {app_name} application. Please try connecting the Gatewarden Agent."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_APP_NOT_ACCESSIBLE_AUTH": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 13,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Authorization Required",
        "body": "You are unable to access {app_name} application. Please check if you have permissions to access the application."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "VANTOR_EVENT_TYPE_APPLICATION_CONTEXT_MEETING": {
    "template_id": "default-vantor",
    "brand_profile_id": "default",
    "product_type": 3,
    "enabled": true,
    "version": 1,
    "event_config": {
      "vantor_event": 14,
      "enabled": true,
      "popup_type": 2,
      "popup_placement": 2,
      "message_content": {
        "title": "Upcoming Meeting May Be Affected",
        "body": "Your upcoming {meeting_type} meeting at {meeting_time} could experience performance issues due to {reason}."
      },
      "auto_dismiss_config": {
        "enabled": true,
        "dismiss_after_seconds": 30
      }
    }
  },
  "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE": {
    "template_id": "default-dlp-inline",
    "brand_profile_id": "default",
    "product_type": 1,
    "enabled": true,
    "version": 1,
    "event_config": {
      "dlp_event": 2,
      "enabled": true,
      "popup_type": 1,
      "popup_placement": 1,
      "message_content": {
        "title": "Sensitive Data Transfer",
        "body": "The {direction} of your file, {file_name}, via {app_name} was {action}ed due to a violation of company's sensitive data policy."
      },
      "exemption_config": {
        "exemption_requests": 2
      }
    }
  },
  "DLP_EVENT_TYPE_NETWORK_SENSITIVE_NON_FILE": {
    "template_id": "default-dlp-inline",
    "brand_profile_id": "default",
    "product_type": 1,
    "enabled": true,
    "version": 1,
    "event_config": {
      "dlp_event": 6,
      "enabled": true,
      "popup_type": 1,
      "popup_placement": 1,
      "message_content": {
        "title": "Sensitive Data Transfer",
        "body": "An attempt to share or input sensitive data into {app_name} was {action}ed due to a violation of the company's sensitive data policy."
      },
      "exemption_config": {
        "exemption_requests": 1
      }
    }
  },
  "DLP_EVENT_TYPE_ENDPOINT_FILE_TRANSFER_TO_PERIPHERAL": {
    "template_id": "default-dlp-endpoint",
    "brand_profile_id": "default",
    "product_type": 2,
    "enabled": true,
    "version": 1,
    "event_config": {
      "dlp_event": 8,
      "enabled": true,
      "popup_type": 1,
      "popup_placement": 1,
      "message_content": {
        "title": "Sensitive Data Transfer",
        "body": "The transfer of your file, {file_name}, via {peripheral_type}: {peripheral_name} was {action}ed due to a violation of the company's sensitive data policy."
      },
      "exemption_config": {
        "exemption_requests": 2
      }
    }
  },
  "DLP_EVENT_TYPE_PERIPHERAL_CONTROL": {
    "template_id": "default-dlp-endpoint",
    "brand_profile_id": "default",
    "product_type": 2,
    "enabled": true,
    "version": 1,
    "event_config": {
      "dlp_event": 10,
      "enabled": true,
      "popup_type": 1,
      "popup_placement": 1,
      "message_content": {
        "title": "Unauthorized Device Access",
        "body": "An attempt to access {peripheral_type}: {peripheral_name} was {action}ed due to a violation of company policy."
      },
      "exemption_config": {
        "exemption_requests": 1
      }
    }
  }
})json";

const std::string_view DEFAULT_BRAND_PROFILE_JSON = R"json({
  "company_name": "Corvantis",
  "logo_path": "corvantis_logo.svg",
  "theme_color": "#2B3F4F"
})json";

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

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
  if (!valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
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
    auto json = parse_rejecting_duplicates(text, 2, known);
    if (!json) return std::move(json).error();
    if (!json->is_object()) {
      return base::Error(
          fmt::format("invalid type: {}, expected a map", json_type_name(*json)));
    }
    std::vector<std::pair<std::string, TemplateEntry>> entries;
    for (auto it = json->begin(); it != json->end(); ++it) {
      auto entry = read_entry(it.key(), it.value());
      if (!entry) return std::move(entry).error();
      entries.emplace_back(it.key(), std::move(*entry));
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
    auto json = parse_rejecting_duplicates(text, 1, known);
    if (!json) return std::move(json).error();
    if (!json->is_object()) {
      return base::Error(fmt::format("invalid type: {}, expected struct BrandProfileInfo",
                                     json_type_name(*json)));
    }
    auto company = string_member(*json, "company_name");
    if (!company) return std::move(company).error();
    auto logo = string_member(*json, "logo_path");
    if (!logo) return std::move(logo).error();
    auto color = string_member(*json, "theme_color");
    if (!color) return std::move(color).error();
    return db::BrandProfileInfo{std::move(*company), std::move(*logo), std::move(*color)};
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
