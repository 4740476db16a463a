// The commands the pages call through the shell's command bridge. Commands that talk to the
// service only queue a request and return once it is queued; the answer reaches the pages as a
// page event. Argument keys are the pages' camel-case names; the shell checks their presence
// and JSON types before a body runs.
#pragma once

#include "base/error.h"
#include "ui/backend/app.h"
#include "ui/backend/shell/shell.h"

namespace commands {

// The seventeen command names, in table order.
inline constexpr const char* COMMAND_NAMES[] = {
    "handle_send",          "handle_close",          "get_notifications",
    "delete_notification",  "clear_all_notifications", "request_exemption",
    "open_notification_history", "translate",        "get_agent_features",
    "force_focus_window",   "get_analytics_measurements", "get_asset_path",
    "log_from_frontend",    "get_location_status",   "enable_location_services",
    "get_embedded_svg",     "update_tray_icon"};

// Registers every command with the shell. The bodies find `NotificationUI` in the shell's state
// registry when they run.
void invoke_handler(const shell::App& app);

// Switches the menu-bar icon to its alert (true) or normal image; its visibility stays as it
// is. Errors: "Failed to create tray icon: {}", "Failed to set tray icon: {}". A missing icon is
// a WARN and success.
base::Status update_tray_icon(app::NotificationUI& state, bool use_alert_icon);

// The record "log_from_frontend" writes: "[Frontend:{context}] {message}" or
// "[Frontend] {message}", at the level named (any letter case; unknown levels are INFO).
void log_from_frontend(std::string_view level, std::string_view message,
                       const std::optional<std::string>& context);

}  // namespace commands
