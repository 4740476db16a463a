/*
 * Turns image names and the paths in notices into strings a page can load. Both resolvers go
 * through the same steps in order: empty input, a ready data URL, an embedded image with the
 * path's file name, a file on disk, then a fallback. They differ in the first and last steps,
 * where icons use the event name and logos do not.
 */
#include "ui/backend/embedded_assets.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/text.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "ui/backend/shell/shell_impl.h"

namespace embedded_assets {

namespace {

// An embedded PNG missing from this list gets no data URL, so a new one has to be added here as
// well as embedded.
constexpr std::array<std::string_view, 3> PNG_IMAGES = {"approved.png", "denied.png",
                                                        "location_settings.png"};

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned: "svg" against ".svg" would
  // compute 3 - 4 and wrap to a huge offset.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The embedded image for the path's last component, if the name is valid UTF-8 and known.
std::optional<std::string> embedded_for_path(const std::string& path) {
  // "/opt/view/approved.png" gives "approved.png"; a path ending in a slash gives an empty name
  // and so no image.
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || text::utf8_lossy(name) != name) return std::nullopt;
  return embedded_asset_data_url(name);
}

bool exists_on_disk(const std::string& path) {
  // The error_code form does not throw; a failed query, such as one denied access, counts as a
  // missing file and leads to the fallback.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string with_forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::optional<std::string> event_icon_url(std::string_view event_name) {
  if (event_name.empty()) return std::nullopt;
  const std::optional<std::string_view> icon = event_name_icon(event_name);
  if (!icon) return std::nullopt;
  return embedded_asset_data_url(*icon);
}

}  // namespace

std::string_view window_icon_png() { return shell::embedded_shell_file("icon.png").value_or(""); }

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through uint8_t first, since a negative char would sign-extend over the
    // higher bits. "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu".
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  // One or two bytes can be left. "M" becomes "TQ==" and "Ma" becomes "TWE=", with the absent
  // bytes counted as zero bits.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> embedded_asset_data_url(std::string_view name) {
  const std::optional<std::string_view> bytes = embedded_image(name);
  if (!bytes) return std::nullopt;
  if (ends_with(name, ".svg")) {
    // An SVG entry may already hold a data URL; encoding it again would give the page an image it
    // cannot read.
    if (starts_with(*bytes, "data:")) return std::string(*bytes);
    return "data:image/svg+xml;base64," + base64(*bytes);
  }
  if (std::find(PNG_IMAGES.begin(), PNG_IMAGES.end(), name) != PNG_IMAGES.end()) {
    return "data:image/png;base64," + base64(*bytes);
  }
  return std::nullopt;
}

std::optional<std::string_view> event_name_icon(std::string_view event_name) {
  struct Entry {
    std::string_view event;
    std::string_view icon;
  };
  static constexpr Entry TABLE[] = {
      {"VANTOR_EVENT_TYPE_HIGH_CPU", "device_degradation.svg"},
      {"VANTOR_EVENT_TYPE_HIGH_MEMORY", "device_degradation.svg"},
      {"VANTOR_EVENT_TYPE_HIGH_DISK", "device_degradation.svg"},
      {"VANTOR_EVENT_TYPE_WIFI_SIGNAL_DEGRADATION", "wifi_degradation.svg"},
      {"VANTOR_EVENT_TYPE_WIFI_DISCONNECTED", "wifi_degradation.svg"},
      {"VANTOR_EVENT_TYPE_WIFI_SIGNAL_DEGRADATION_SSID_CHANGE", "wifi_degradation.svg"},
      {"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED", "isp_degradation.svg"},
      {"VANTOR_EVENT_TYPE_APPLICATION_OUTAGE", "app_degradation.svg"},
      {"VANTOR_EVENT_TYPE_APPLICATION_DEGRADATION", "app_degradation.svg"},
      {"VANTOR_EVENT_TYPE_OS_CAUSED_APP_DEGRADATION", "app_degradation.svg"},
      {"VANTOR_EVENT_TYPE_BROWSER_CAUSED_APP_DEGRADATION", "browser_degradation.svg"},
  };
  // Names must match in full, which is why the longer SSID_CHANGE name has its own row.
  for (const Entry& e : TABLE) {
    if (e.event == event_name) return e.icon;
  }
  // One icon serves every name with this prefix, so new events of that family need no row.
  if (starts_with(event_name, "DLP_EVENT_TYPE_")) return "dlp_event.svg";
  return std::nullopt;
}

std::string resolve_asset_path(const std::string& path) {
  if (path.empty()) return "";
  if (starts_with(path, "data:")) return path;
  if (std::optional<std::string> url = embedded_for_path(path)) return *url;
  // The disk is asked about the path as given, and slashes change only in the result, because a
  // backslash can be part of a file name on some systems.
  if (exists_on_disk(path)) return with_forward_slashes(path);
  QLOG_ERROR("[resolve_asset_path] file not found on disk: '{}', using fallback",
             text::escape_control(path));
  // If the logo itself is not embedded, the missing path goes back unchanged.
  return embedded_asset_data_url(BRAND_LOGO).value_or(path);
}

std::string resolve_icon_path(const std::string& path, std::string_view event_name) {
  // With no path the event alone decides, and an unlisted event gives an empty string.
  if (path.empty()) return event_icon_url(event_name).value_or("");
  if (starts_with(path, "data:")) return path;
  if (std::optional<std::string> url = embedded_for_path(path)) return *url;
  if (exists_on_disk(path)) return with_forward_slashes(path);
  QLOG_ERROR("[resolve_icon_path] file not found on disk: '{}', trying event_name fallback",
             text::escape_control(path));
  // An unlisted event returns the missing path itself here, so the result is not empty.
  return event_icon_url(event_name).value_or(path);
}

}  // namespace embedded_assets
