/*
 * Opens the main window or brings it forward, sets up the pop-up, and reloads a window's page
 * after its web process ends. A main-window request first runs the tray reset. It then either
 * shows the existing window and emits the tab and incident to its page, or starts a detached
 * thread that builds a window with both in its URL. Flags shared between threads keep a second
 * creation or listener registration from starting, and each sits behind a mutex that is released
 * before calls into the shell. Reload history is kept by window label, so one window's failing
 * page does not use up another's allowance.
 */
#include "ui/backend/windows.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/page_events.h"
#include "ui/backend/platform/mac/windows.h"

namespace windows {

namespace {

// Guards the flag below, which the requesting threads set and the window's Destroyed event clears.
std::mutex listeners_mutex;
bool main_window_listeners = false;  // MAIN_WINDOW_LISTENERS
std::mutex creating_mutex;
// True from the accepted request until build_window has returned, or until starting the thread
// fails.
bool main_window_creating = false;  // MAIN_WINDOW_CREATING

// A page whose web process keeps ending is loaded again at most this often; past that, once
// the oldest of those reloads is a minute old.
constexpr std::size_t MAX_RELOADS_PER_PERIOD = 3;
constexpr std::chrono::seconds RELOAD_PERIOD(60);
struct Reloads {
  // Oldest first, because times from a steady clock are pushed at the back; both the pruning and
  // the wait rely on the front being the oldest.
  std::deque<std::chrono::steady_clock::time_point> at;  // the reloads within the period
  bool deferred = false;                                  // a later reload is set
};
std::mutex reloads_mutex;
std::map<std::string, Reloads, std::less<>> reloads;  // by window label
std::chrono::steady_clock::duration reload_period = RELOAD_PERIOD;  // under reloads_mutex

// Looks the window up by label at the moment of the reload, so a window closed during a deferred
// wait is skipped quietly.
void reload_page(const shell::App& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return;
  if (base::Status s = window->reload(); !s) {
    QLOG_ERROR("Failed to load the page of window '{}' again: {}", label, s.error().message());
  }
}

std::mutex tray_reset_mutex;
// Empty until the menu-bar part sets it, and an empty function is skipped.
std::function<base::Status(const shell::App&)> tray_reset;

// The JSON dump adds quotes and escapes control characters: abc is logged as Some("abc"), an
// absent value as None.
std::string debug_option(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", shell::Json(*value).dump()) : "None";
}

// A state that could not be read is left out of the log; these queries serve diagnosis only and
// never change the flow.
void log_state(const char* text, const base::Result<bool>& state) {
  if (state) QLOG_INFO("{}{}", text, *state);
}

}  // namespace

shell::Json to_json(const OpenIncidentPayload& payload) {
  return shell::Json{{"tab", payload.tab}, {"incident_id", payload.incident_id}};
}

// The tab goes in unencoded, so it must already be fit for a URL. With "history" and "a b/1" the
// result is app.html#history?highlight=a%20b%2F1. A present but empty highlight still adds
// "?highlight=".
std::string main_app_url(const std::string& tab, const std::optional<std::string>& highlight) {
  std::string url = "app.html#" + tab;
  if (highlight) {
    url += "?highlight=";
    // Unsigned, so that bytes above 0x7F format as two hex digits instead of a negative number:
    // the UTF-8 bytes C3 A9 become %C3%A9.
    for (unsigned char c : *highlight) {
      // ASCII letters and digits only, whatever the process's locale calls alphanumeric.
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      if (unreserved) {
        url += static_cast<char>(c);
      } else {
        url += fmt::format("%{:02X}", c);
      }
    }
  }
  return url;
}

void set_tray_icon_reset(std::function<base::Status(const shell::App&)> reset) {
  std::lock_guard lock(tray_reset_mutex);
  tray_reset = std::move(reset);
}

void keep_early_notices(shell::AppConfig& config) {
  for (shell::WindowConfig& window : config.windows) {
    if (window.label == POPUP_LABEL) {
      // Replaces whatever list the pop-up's configuration had; it does not add to it.
      window.events_kept_until_listened = {std::string(page_events::SHOW_ALERT)};
    }
  }
}

void configure_notification_window(const shell::App& app, bool floating) {
  auto window = app.get_window(POPUP_LABEL);
  if (!window) return;
  using namespace mac::windows;
  // Without a native window only the native settings are skipped; the context-menu script below
  // still runs.
  if (auto native = ns_window_handle(*window)) {
    const std::uint64_t behavior = COLLECTION_CAN_JOIN_ALL_SPACES | COLLECTION_STATIONARY |
                                   COLLECTION_IGNORES_CYCLE | COLLECTION_FULL_SCREEN_AUXILIARY |
                                   COLLECTION_CAN_JOIN_ALL_APPLICATIONS;
    native->set_collection_behavior(behavior);
    QLOG_INFO("Notification window collection behavior set={} actual={}", behavior,
              native->collection_behavior());
    // Adds one bit to the current mask so the window keeps its other styles, whereas the
    // collection behavior above is replaced as a whole.
    native->set_style_mask(native->style_mask() | STYLE_NONACTIVATING_PANEL);
  } else {
    QLOG_WARN("Skipping notification window configuration — NSWindow unavailable");
  }
  if (floating) {
    if (auto native = ns_window_handle(*window)) {
      native->set_level(FLOATING_WINDOW_LEVEL);
      native->make_key_and_order_front();
    }
    (void)window->set_focus();
  }
  (void)window->eval(NO_CONTEXT_MENU_SCRIPT);
}

// Decides under the lock and acts after releasing it: reload now, set one delayed reload, or do
// nothing because one is already set.
void on_web_process_ended(const shell::App& app, const shell::WindowEvent& event) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  std::optional<Clock::duration> wait;
  {
    std::lock_guard lock(reloads_mutex);
    // Creates an empty record the first time a label is seen.
    Reloads& recent = reloads[event.label];
    if (recent.deferred) return;  // the page comes back when the set reload runs
    while (!recent.at.empty() && now - recent.at.front() >= reload_period) recent.at.pop_front();
    if (recent.at.size() < MAX_RELOADS_PER_PERIOD) {
      recent.at.push_back(now);
    } else {
      recent.deferred = true;
      // Reloads at 0, 10 and 20 s and an end at 30 s give 0 + 60 - 30 = 30 s. The pruning above
      // leaves only entries younger than the period, so the wait is always positive.
      wait = recent.at.front() + reload_period - now;
    }
  }
  if (!wait) {
    QLOG_WARN("Web process of window '{}' {}; loading its page again", event.label, event.reason);
    reload_page(app, event.label);
    return;
  }
  // Rounded up, so a wait of 0.4 s is logged as 1 s, not 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
  QLOG_WARN("Web process of window '{}' {}; its page was loaded again {} times within a minute, "
            "the next load is in {} s",
            event.label, event.reason, MAX_RELOADS_PER_PERIOD, seconds);
  // The handler holds the timer's shared pointer, because destroying the timer on return would
  // cancel the wait. The app is held weakly, so a pending reload does not keep it alive.
  auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime(), *wait);
  std::weak_ptr<shell::AppImpl> weak = app.impl();
  timer->async_wait([timer, weak, label = event.label](const boost::system::error_code& ec) {
    auto impl = weak.lock();
    if (ec || !impl) return;
    {
      std::lock_guard lock(reloads_mutex);
      Reloads& recent = reloads[label];
      recent.deferred = false;
      // The delayed reload counts too. Continuing the example, it runs at 60 s; an end at 65 s
      // drops only the entry from 0 s, finds 10, 20 and 60, and waits another 5 s.
      recent.at.push_back(Clock::now());
    }
    reload_page(shell::App(impl), label);
  });
}

// Takes effect at the next ended web process; a timer already running keeps its wait.
void set_reload_period(std::chrono::milliseconds period) {
  std::lock_guard lock(reloads_mutex);
  reload_period = period;
}

void show_main_app_window(const shell::App& app, const std::string& tab,
                          const std::optional<std::string>& highlight) {
  QLOG_INFO("Showing main app window with tab: {} (highlight: {})", tab, debug_option(highlight));
  {
    std::function<base::Status(const shell::App&)> reset;
    {
      std::lock_guard lock(tray_reset_mutex);
      // Copied out so that the callback runs without the lock and may itself call
      // set_tray_icon_reset.
      reset = tray_reset;
    }
    if (reset) {
      if (base::Status s = reset(app); !s) QLOG_ERROR("Failed to reset tray icon: {}", s.error().message());
    }
  }
  if (auto window = app.get_window(MAIN_APP_LABEL)) {
    QLOG_INFO("Main app window already exists, showing and focusing it");
    // Does nothing when the listeners are in place; otherwise it makes up for a registration that
    // failed earlier.
    ensure_main_window_listeners(*window);
    if (auto minimized = window->is_minimized(); minimized && *minimized)
      QLOG_INFO("Window is currently minimized, will restore");
    log_state("Window visibility before show(): ", window->is_visible());
    if (base::Status s = window->show(); !s) QLOG_ERROR("Failed to show window: {}", s.error().message());
    log_state("Window visibility after show(): ", window->is_visible());
    log_state("Window minimized state after show(): ", window->is_minimized());
    log_state("Window focused state after show(): ", window->is_focused());
    // The queued task may run after this function returns, so it captures its own copy of the
    // window handle.
    shell::Window copy = *window;
    (void)app.run_on_main([copy]() { focus_app_window(copy); });
    // An absent highlight becomes an empty incident_id, so the page gets both keys every time.
    OpenIncidentPayload payload{tab, highlight.value_or("")};
    if (base::Status s = app.emit(OPEN_INCIDENT_EVENT, to_json(payload)); s) {
      QLOG_DEBUG("Emitted open-incident event (tab={}, incident={})", payload.tab,
                 text::escape_control(payload.incident_id));
    } else {
      QLOG_ERROR("Failed to emit open-incident event: {}", s.error().message());
    }
    return;
  }
  {
    // Test and set happen under one lock, so of two simultaneous requests only one starts a
    // thread. The window then opens on that request's tab and highlight.
    std::lock_guard lock(creating_mutex);
    if (main_window_creating) {
      QLOG_INFO("Main app window is already being created, skipping duplicate request");
      return;
    }
    main_window_creating = true;
  }
  QLOG_INFO("Creating new main application window");
  std::string url = main_app_url(tab, highlight);
  try {
    // The thread gets its own copies of the app handle and URL, since it can outlive this call.
    std::thread(create_main_app_window, app, std::move(url)).detach();
  } catch (const std::system_error& e) {
    // No thread: clear the flag so a later request can try again.
    std::lock_guard lock(creating_mutex);
    main_window_creating = false;
    QLOG_ERROR("Failed to create main application window: {}", e.what());
  }
}

void show_main_app_window_home(const shell::App& app) { show_main_app_window(app, "home", std::nullopt); }

void create_main_app_window(shell::App app, std::string url) {
  shell::WindowConfig config;
  config.label = MAIN_APP_LABEL;
  config.url = url;
  config.title = app.config().product_name;
  config.width = 1060;
  config.height = 800;
  config.center = true;
  config.work_area_margin_x = 40;
  config.work_area_margin_y = 40;
  config.resizable = true;
  // Built hidden; the last step passes it to activate_app_window on the main thread.
  config.visible = false;
  config.icon_png = std::string(embedded_assets::window_icon_png());
  config.initialization_script = NO_CONTEXT_MENU_SCRIPT;
  // What the page would lose if it came before the page listens: the feature bits (the page
  // asks for them before it subscribes, so bits arriving in between would be missed until the
  // next change) and a later request for a tab and an incident. Lists, notices, exemption
  // answers and chart samples need no keeping: the page asks for its lists and chart history
  // only after it listens, and those answers hold everything that came before.
  config.events_kept_until_listened = {std::string(page_events::AGENT_FEATURE_INFO),
                                       std::string(OPEN_INCIDENT_EVENT)};
  auto built = app.build_window(config);
  {
    // Cleared before the result is checked, so that a failed build does not block later requests.
    std::lock_guard lock(creating_mutex);
    main_window_creating = false;
  }
  if (!built) {
    QLOG_ERROR("Failed to create main application window: {}", built.error().message());
    return;
  }
  QLOG_INFO("Main application window created successfully: {}", built->label());
  ensure_main_window_listeners(*built);
  shell::Window window = *built;
  (void)app.run_on_main([window]() { mac::windows::activate_app_window(window); });
}

void ensure_main_window_listeners(const shell::Window& window) {
  {
    std::lock_guard lock(listeners_mutex);
    if (main_window_listeners) return;
    // Claimed before registering, so a concurrent caller returns early and the handler is not
    // added twice.
    main_window_listeners = true;
  }
  // Registering waits for the main thread, whose window events take the same lock: outside it,
  // or a main-window request on the main thread and this wait would block each other for good.
  if (base::Status s = window.on_window_event(on_main_window_event); !s) {
    // Gives the claim back so that the next request tries to register again.
    std::lock_guard lock(listeners_mutex);
    main_window_listeners = false;
    return;
  }
  QLOG_INFO("Main app window event listeners configured");
}

// Only Destroyed changes state; the other events are at most logged.
void on_main_window_event(const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::Resized: QLOG_DEBUG("Main app window resized"); break;
    case shell::WindowEventKind::Moved: QLOG_DEBUG("Main app window moved"); break;
    case shell::WindowEventKind::CloseRequested: QLOG_INFO("Main app window close requested"); break;
    case shell::WindowEventKind::Destroyed: {
      QLOG_INFO("Main app window destroyed");
      std::lock_guard lock(listeners_mutex);
      // The next main window is a new one and needs its own registration, which a flag left set
      // would prevent.
      main_window_listeners = false;
      break;
    }
    case shell::WindowEventKind::Focused: QLOG_INFO("Main app window focus changed: true"); break;
    case shell::WindowEventKind::Unfocused: QLOG_INFO("Main app window focus changed: false"); break;
    case shell::WindowEventKind::WebProcessEnded: break;  // every window's: on_web_process_ended
  }
}

// Used when the window already exists; the states are read after activation so the log shows its
// effect.
void focus_app_window(const shell::Window& window) {
  mac::windows::activate_app_window(window);
  log_state("Window visibility after focus: ", window.is_visible());
  log_state("Window focused after focus_app_window: ", window.is_focused());
}

}  // namespace windows
