// The menu-bar icon's images: two built-in SVG documents (normal, and alert with a red dot)
// rendered into 44 x 44 RGBA pixels.
//
// And the program's presence among the running applications (the Dock on the system this
// program was first written for). Linux desktops have no per-application activation policy, so
// the policy is kept here, logged, and read back by whoever needs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mac::icon {

inline constexpr int TRAY_ICON_PIXELS = 44;

struct Image {
  int width = 0;
  int height = 0;
  // 4 bytes per pixel in RGBA order (not premultiplied), rows from the top.
  std::vector<std::uint8_t> rgba;
};

// The SVG document of the normal (false) or alert (true) icon.
std::string_view tray_icon_svg(bool alert);

// Renders an SVG document centred into a transparent `size` x `size` canvas, scaled to fit.
base::Result<Image> render_svg(std::string_view svg, int size);

// The icon image, 44 x 44.
base::Result<Image> load_tray_icon_image(bool alert);

// The image as PNG file bytes (for shells that take icons as files).
base::Result<std::string> encode_png(const Image& image);

enum class ActivationPolicy { Regular = 0, Accessory = 1 };

// Regular (visible) or Accessory (hidden); logs "Set app activation policy to ...". Main thread.
void set_dock_icon_visible(bool visible);
ActivationPolicy activation_policy();

}  // namespace mac::icon
