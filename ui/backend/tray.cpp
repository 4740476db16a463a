/*
 * Rechecks on a fixed period whether the current features call for a visible tray icon, and opens
 * the main window when the icon is clicked.
 */
#include "ui/backend/tray.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "ui/backend/process_util.h"
#include "ui/backend/shell_hooks.h"

namespace tray {

namespace asio = boost::asio;

bool Visibility::apply(app::NotificationUI& state) {
  const bool show = process_util::should_show_tray_icon(state.get_features());
  if (show != last_) {
    QLOG_INFO("Tray icon visibility changed: {}", show ? "shown" : "hidden");
    last_ = show;
  }
  // Applied on each call, not only on a change, so an icon created later still gets the right
  // state; last_ only limits the logging.
  if (state.shell && state.shell->has_tray_icon(app::TRAY_ICON_ID)) {
    (void)state.shell->set_tray_visible(app::TRAY_ICON_ID, show);
  }
  return show;
}

asio::awaitable<void> tray_visibility_task(std::shared_ptr<app::NotificationUI> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Visibility visibility;
  // The first deadline is already due, so the first check runs without waiting a period.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    visibility.apply(*state);
    due += VISIBILITY_PERIOD;  // a late tick does not move the schedule
  }
}

bool on_tray_icon_event(app::NotificationUI& state, const Event& event) {
  // Middle clicks and other event kinds are left unhandled; any other click returns true even
  // without a shell.
  if (event.kind != EventKind::Click || event.button == MouseButton::Middle) return false;
  QLOG_INFO("Tray icon clicked, showing main app window");
  if (state.shell) state.shell->show_main_app_window_home();
  return true;
}

}  // namespace tray
