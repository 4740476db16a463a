// The program's two windows: the pop-up "main" (built by the shell from the packaged
// configuration) and the main window "main-app" (built on request, on a thread of its own).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ui/backend/shell/shell.h"

namespace windows {

inline constexpr const char* POPUP_LABEL = "main";
inline constexpr const char* MAIN_APP_LABEL = "main-app";
inline constexpr const char* NO_CONTEXT_MENU_SCRIPT =
    "document.addEventListener('contextmenu',e=>e.preventDefault())";

// The page event that tells an open main window which tab and incident to show, and its payload.
inline constexpr const char* OPEN_INCIDENT_EVENT = "open-incident";
struct OpenIncidentPayload {
  std::string tab;
  std::string incident_id;
};
shell::Json to_json(const OpenIncidentPayload& payload);

// "app.html#{tab}" or "app.html#{tab}?highlight={percent-encoded id}".
std::string main_app_url(const std::string& tab, const std::optional<std::string>& highlight);

// The program connects to the service before the pop-up's page listens for notices, seconds
// before on a busy machine: the pop-up in `config` keeps "show-alert" for its page until the page
// listens, so that a notice arriving in between is shown then, in the order notices came.
void keep_early_notices(shell::AppConfig& config);

// The pop-up's native set-up; with `floating` also raised above other windows and focused.
// Main thread.
void configure_notification_window(const shell::App& app, bool floating);

// A window's web process has ended (the run event of either window): logs it and loads the
// window's page again, at most a few times a minute; past that, once a minute allows. Main thread.
void on_web_process_ended(const shell::App& app, const shell::WindowEvent& event);
// Another period for the reload limit from now on, in place of the minute (tests).
void set_reload_period(std::chrono::milliseconds period);

// Shows the main window on `tab` ("home" or "history"), creating it when it does not exist.
// Any thread.
void show_main_app_window(const shell::App& app, const std::string& tab,
                          const std::optional<std::string>& highlight);
void show_main_app_window_home(const shell::App& app);

// The body of the creation thread.
void create_main_app_window(shell::App app, std::string url);
void ensure_main_window_listeners(const shell::Window& window);
void on_main_window_event(const shell::WindowEvent& event);
// Main thread.
void focus_app_window(const shell::Window& window);

// The menu-bar icon's switch to its normal image on every main-window request; set by the
// menu-bar part of the program. Returns an error text on failure.
void set_tray_icon_reset(std::function<base::Status(const shell::App&)> reset);

}  // namespace windows
