// Images compiled into the program, handed to the pages as data URLs, and the resolution of a
// notice's logo and icon references into something the pop-up page can load.
#pragma once

#include <optional>
#include <string>
#include <string_view>


namespace embedded_assets {

// The brand logo used when a notice's logo file is missing.
inline constexpr std::string_view BRAND_LOGO = "corvantis_logo.svg";

// An embedded image's bytes by its file name (compared exactly).
std::optional<std::string_view> embedded_image(std::string_view name);

// The windows' and tray's built-in 48 x 48 RGBA icon, as PNG.
std::string_view window_icon_png();

// "data:image/svg+xml;base64,..." or "data:image/png;base64,..." for an embedded image name
// (compared exactly); nothing for any other name.
std::optional<std::string> embedded_asset_data_url(std::string_view name);

// The embedded icon of an event type name, or nothing.
std::optional<std::string_view> event_name_icon(std::string_view event_name);

// A notice's logo_path: "" stays "", data URLs pass, an embedded image of the same file name
// wins, an existing file passes (backslashes as "/"), a missing one gives the brand logo.
std::string resolve_asset_path(const std::string& path);

// A notice's icon_path, falling back to the event type's icon where there is one.
std::string resolve_icon_path(const std::string& path, std::string_view event_name);

// Standard base64 (RFC 4648, padded).
std::string base64(std::string_view bytes);

}  // namespace embedded_assets
