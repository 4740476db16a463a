// Images built into the program.
#pragma once

#include <string_view>

namespace embedded_assets {

// The windows' and tray's built-in 48 x 48 RGBA icon, as PNG.
std::string_view window_icon_png();

}  // namespace embedded_assets
