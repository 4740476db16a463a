// What the packaged configuration lets a page do: the window operations a window's page may run
// (from the capabilities whose window patterns match the window's label) and the files the asset
// scheme may serve (the asset scope's path patterns).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/backend/shell/config.h"

namespace shell {

// The permission a page's window operation needs: "core:window:allow-set-size" for "set_size";
// the read-only queries (sizes, position, scale, visibility, focus, monitor) come with
// "core:default". Empty for an operation the page API does not have.
std::string permission_for_window_op(std::string_view op);

// Whether a page of the window labelled `label` may run the window operation `op`: some
// capability whose window patterns match the label holds the operation's permission.
bool window_op_allowed(const std::vector<Capability>& capabilities, std::string_view label,
                       std::string_view op);

// Whether `resolved_path` (absolute, symbolic links already followed) lies in the asset scope.
// A pattern "<folder>/**" takes every file below the folder (the folder's own symbolic links
// followed); any other pattern is a glob matched one path component at a time. Patterns that are
// not absolute paths of this system (the Windows form) match nothing.
bool in_asset_scope(const std::vector<std::string>& scope, const std::string& resolved_path);

}  // namespace shell
