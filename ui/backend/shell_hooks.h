// What the service link, the page events and the menu-bar icon ask of the web-view shell: page
// events, the menu-bar icon found by its identifier, and the main window. The shell implements
// it; tests put a recording page and icon in its place.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/shell/shell.h"

namespace app {

// Identifier, tooltip and title of the one menu-bar icon.
inline constexpr std::string_view TRAY_ICON_ID = "lumetra";
inline constexpr std::string_view TRAY_ICON_TOOLTIP = "Lumetra";

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;

  // Emits `event` with `payload` to every page, in call order. The payload reaches the page as
  // a JSON value (never as script text).
  virtual base::Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // The menu-bar icon `id`: whether it exists; its visibility and image. Each change is carried
  // out on the main thread and waited for. Calls on a missing icon return NotFound.
  virtual bool has_tray_icon(std::string_view id) = 0;
  virtual base::Status set_tray_visible(std::string_view id, bool visible) = 0;
  virtual base::Status set_tray_image(std::string_view id, const mac::icon::Image& image) = 0;

  // The main window on its home tab, without a highlighted incident (which also puts the
  // menu-bar icon back to its normal image).
  virtual void show_main_app_window_home() = 0;
};

// The hooks over the running application: events through the shell to every page (as JSON
// text, so members keep their order), the shell's tray icon, the main window.
std::shared_ptr<ShellHooks> make_shell_hooks(shell::App app);

}  // namespace app
