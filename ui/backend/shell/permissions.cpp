/*
 * Answers whether a page may do something by comparing strings. A window operation is first turned
 * into a permission name, which is then looked up in the capabilities that match the window's
 * label; an asset path is held against the scope's patterns. In both cases the answer is no unless
 * an entry matches. Nothing is kept between calls, but folder patterns are resolved against the
 * file system each time.
 */
#include "ui/backend/shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace shell {

std::string permission_for_window_op(std::string_view op) {
  static constexpr std::string_view changes[] = {
      "close",         "show",         "hide",
      "center",        "set_position", "set_size",
      "set_focus",     "set_always_on_top", "start_dragging",
  };
  static constexpr std::string_view queries[] = {
      "inner_size", "outer_size", "outer_position", "scale_factor",
      "is_visible", "is_focused", "current_monitor",
  };
  if (std::find(std::begin(queries), std::end(queries), op) != std::end(queries)) return "core:default";
  if (std::find(std::begin(changes), std::end(changes), op) == std::end(changes)) return {};
  std::string name(op);
  std::replace(name.begin(), name.end(), '_', '-');
  return "core:window:allow-" + name;
}

bool window_op_allowed(const std::vector<Capability>& capabilities, std::string_view label,
                       std::string_view op) {
  const std::string needed = permission_for_window_op(op);
  if (needed.empty()) return false;
  const std::string window(label);
  for (const Capability& cap : capabilities) {
    const bool for_window = std::any_of(cap.windows.begin(), cap.windows.end(), [&](const std::string& p) {
      return fnmatch(p.c_str(), window.c_str(), 0) == 0;
    });
    // One capability must match the label and hold the permission; two that each meet half do not
    // add up.
    if (for_window &&
        std::find(cap.permissions.begin(), cap.permissions.end(), needed) != cap.permissions.end())
      return true;
  }
  return false;
}

bool in_asset_scope(const std::vector<std::string>& scope, const std::string& resolved_path) {
  constexpr std::string_view BELOW = "/**";
  for (const std::string& pattern : scope) {
    if (pattern.empty() || pattern.front() != '/') continue;
    if (pattern.size() > BELOW.size() && pattern.compare(pattern.size() - BELOW.size(), BELOW.size(), BELOW) == 0) {
      const std::string folder = pattern.substr(0, pattern.size() - BELOW.size());
      char resolved_folder[PATH_MAX];
      if (realpath(folder.c_str(), resolved_folder) == nullptr) continue;
      const std::string prefix = std::string(resolved_folder) + "/";
      if (resolved_path.compare(0, prefix.size(), prefix) == 0 && resolved_path.size() > prefix.size())
        return true;
    } else if (fnmatch(pattern.c_str(), resolved_path.c_str(), FNM_PATHNAME) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace shell
