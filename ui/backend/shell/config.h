// The application's packaged configuration: identity, the windows built at start, the page
// security policy, the asset scope and the pages' permissions. Read from the JSON file packaged
// with the program (shell.json beside the program's sources, embedded at build time).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace shell {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the page root: "notification.html", "app.html#home"
  std::string title;
  double width = 800;   // logical pixels
  double height = 600;  // logical pixels
  bool resizable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  // Keeps the window inside the monitor's work area less this margin (logical pixels) when it
  // is built; 0 leaves the size as given.
  double work_area_margin_x = 0;
  double work_area_margin_y = 0;
  std::string icon_png;            // PNG bytes; empty for the default icon
  std::string initialization_script;  // runs at document start, after the page API
  // Events the window's page must not miss while it loads: one emitted before the page listens
  // to its name waits, and reaches the page once it does, in the order such events came; one
  // handed to a page whose web process dies before the page has run it reaches the page loaded
  // in its place (at most KEPT_EVENTS_MAX of them and KEPT_EVENT_BYTES_MAX bytes, the oldest
  // dropped; none once the page has failed to load). Any other event reaches a page only from
  // the moment it listens.
  std::vector<std::string> events_kept_until_listened;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // sent with every app:// response
  std::vector<std::string> asset_scope;  // empty when the asset protocol is disabled
  std::vector<Capability> capabilities;
};

// Parses the configuration document. Errors name the missing or mistyped member.
base::Result<AppConfig> parse_config(std::string_view json_text);

// The packaged configuration, built into the program.
base::Result<AppConfig> packaged_config();

}  // namespace shell
