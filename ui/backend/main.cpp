// The desktop program's start-up (log, crash handler, locale, single instance, the shell and
// its set-up) and the menu-bar icon's visibility task and click handler.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/exception_handler.h"
#include "base/locale.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "ui/backend/app.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/i18n.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/platform/mac/locale.h"
#include "ui/backend/platform/mac/location.h"
#include "ui/backend/commands.h"
#include "ui/backend/main_runtime.h"
#include "ui/backend/process_util.h"
#include "ui/backend/shell_hooks.h"
#include "ui/backend/svc_client.h"
#include "ui/backend/tray.h"
#include "ui/backend/windows.h"
#include "base/async_lock.h"

namespace view_main {

namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// Ends the process with code 101. The log is flushed first so that the message is written before
// the exit; local objects of the callers are not destroyed.
[[noreturn]] void fatal(const std::string& text) {
  QLOG_ERROR("{}", text);
  logger::flush();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(101);
}

// Produces the packaged configuration on a thread with a large stack, as the shell's
// configuration reader may recurse deeply; start-up waits for it.
shell::AppConfig load_packaged_config() {
  // Lives on this function's stack and is written by the other thread, which is sound because the
  // join below comes before any use or return. It starts as an error, so a result that was not
  // filled in counts as a failure.
  struct Job {
    base::Result<shell::AppConfig> result = base::Error("not run");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = shell::packaged_config();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Tested before the join, since the thread handle has no valid value when creation failed.
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "Failed to produce the packaged configuration: %s\n",
                 job.result.error().message().c_str());
    std::exit(101);
  }
  return std::move(job.result).value();
}

}  // namespace

// Builds a map with a single entry, stored under the detected tag as given and not under the name
// of the document it resolved to. Lookups in the map therefore need the same tag string.
app::TranslationMap load_translations(const std::string& tag) {
  pellis::Locale locale = locale::locale_from_tag(tag);
  std::string_view document = i18n::translation_document(locale);
  nlohmann::json table;
  try {
    table = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    QLOG_ERROR("Failed to load translations: {}", fmt::format("Failed to parse locale {}: {}", tag, e.what()));
    // With an empty object each lookup misses and returns its key, so the program starts with keys
    // as texts instead of stopping.
    table = nlohmann::json::object();
  }
  app::TranslationMap map;
  map.emplace(tag, std::move(table));
  return map;
}

// Posted to the main runtime by setup_app, so the request does not hold up the set-up. The outcome
// is only logged; nothing else waits for it.
void location_permission_task() {
  base::Result<std::string> status = mac::location::request_location_permission();
  if (status) {
    QLOG_INFO("Location permission status: {}", *status);
  } else {
    QLOG_WARN("Failed to request location permission: {}", status.error().message());
  }
}

// Runs once the shell is up. A failure in loading, encoding or creating the icon returns early,
// before the state is registered and before any background task starts. The order matters: the
// state must be managed before the tasks and callbacks that fetch it from the app.
base::Status setup_app(shell::App& app, const std::string& locale_tag,
                       const app::TranslationMap& translations) {
  commands::invoke_handler(app);
  QLOG_INFO("Creating tray icon");
  ASSIGN_OR_RETURN(mac::icon::Image image, mac::icon::load_tray_icon_image(false));
  ASSIGN_OR_RETURN(std::string png, mac::icon::encode_png(image));
  shell::TrayOptions tray;
  tray.id = std::string(app::TRAY_ICON_ID);
  tray.png = std::move(png);
  tray.tooltip = std::string(app::TRAY_ICON_TOOLTIP);
  tray.title = "";
  // The handler keeps its own copy of the app handle, as it outlives this call. Clicks that come
  // before the state is registered are dropped in on_tray_icon_event.
  tray.on_event = [app](const shell::TrayEvent& event) { on_tray_icon_event(app, event); };
  ASSIGN_OR_RETURN(shell::Tray icon, app.create_tray(std::move(tray)));
  // The icon starts hidden; tray_visibility_task shows it once the features ask for it.
  TRY(icon.set_visible(false));

  std::string locale_copy = locale_tag;
  app::TranslationMap translations_copy = translations;
  mac::icon::set_dock_icon_visible(false);
  auto state = std::make_shared<app::NotificationUI>(app, std::move(locale_copy), std::move(translations_copy));
  app.manage(state);
  // Opening the main window puts the menu-bar icon back to its normal image.
  windows::set_tray_icon_reset([](const shell::App& a) -> base::Status {
    std::shared_ptr<app::NotificationUI> s = a.state<app::NotificationUI>();
    return s ? commands::update_tray_icon(*s, false) : base::Status{};
  });
  // The connection loop runs on the shell's runtime, while the permission request and the
  // visibility task run on the main runtime. Both detached coroutines receive a shared pointer to
  // the state.
  boost::asio::co_spawn(app.runtime(), svc_client::connection_loop(state), boost::asio::detached);
  windows::configure_notification_window(app, false);
  boost::asio::post(main_runtime(), location_permission_task);
  std::shared_ptr<app::NotificationUI> registered = app.state<app::NotificationUI>();
  // Reads back what was registered above; going on with a null pointer would crash the visibility
  // task at its first tick.
  if (!registered) fatal("NotificationUI state is not registered");
  boost::asio::co_spawn(main_runtime(), tray::tray_visibility_task(registered), boost::asio::detached);
  return {};
}

// Translates the shell's event into the tray module's own type and passes it on. Without a
// registered state there is nothing to act on and the event is ignored.
void on_tray_icon_event(const shell::App& app, const shell::TrayEvent& event) {
  std::shared_ptr<app::NotificationUI> state = app.state<app::NotificationUI>();
  if (!state) return;
  tray::Event e;
  // Any kind other than Click is passed on as a double click, which the handler below ignores.
  e.kind = event.kind == shell::TrayEventKind::Click ? tray::EventKind::Click : tray::EventKind::DoubleClick;
  // Button 2 is the middle one and 3 the right one; any other number, such as 1 or 0, counts as
  // left.
  e.button = event.button == 2   ? tray::MouseButton::Middle
             : event.button == 3 ? tray::MouseButton::Right
                                 : tray::MouseButton::Left;
  e.state = event.button_down ? tray::ButtonState::Down : tray::ButtonState::Up;
  tray::on_tray_icon_event(*state, e);
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      // Each exit request that reaches this handler is refused, so closing the last window leaves
      // the program running behind its menu-bar icon.
      event.prevent_exit();
      break;
    case shell::RunEvent::Kind::WindowEvent:
      // The Dock icon goes away with the main window only; destroying another window, such as the
      // notification window, leaves it alone.
      if (event.window_event.label == windows::MAIN_APP_LABEL &&
          event.window_event.kind == shell::WindowEventKind::Destroyed) {
        mac::icon::set_dock_icon_visible(false);
      }
      if (event.window_event.kind == shell::WindowEventKind::WebProcessEnded) {
        windows::on_web_process_ended(app, event.window_event);
      }
      break;
    case shell::RunEvent::Kind::Reopen:
      // With a window already visible there is nothing to open, so the event is ignored.
      if (!event.has_visible_windows) {
        QLOG_INFO("Reopen event received — showing main app window");
        windows::show_main_app_window_home(app);
      }
      break;
    case shell::RunEvent::Kind::Ready:
      break;
  }
}

// The arguments and working directory of the other launch are not used; any further launch just
// brings up the main window.
void on_second_instance(const shell::App& app, const std::vector<std::string>&, const std::string&) {
  QLOG_INFO("Single instance: Received additional instance launch attempt");
  windows::show_main_app_window_home(app);
}

// Runs the whole program and returns its exit code. Logging comes first because the later steps
// report through it, and the instance check comes before the shell is created so that a second
// launch ends without building one.
int async_main(int argc, char** argv) {
  // 1. Log file in the per-user product folder.
  logger::init_program_log(paths::base_dir(true) / paths::LOGS_FOLDER /
                           fmt::format("{}.log", paths::UI_PROGRAM_NAME));
  // 2. Crash handler (the desktop program's dump).
  exception_handler::init(true);
  // 3-5. Locale and translation table.
  std::string tag = mac::locale::detect_system_locale();
  QLOG_INFO("Detected system locale: {}", tag);
  app::TranslationMap translations = load_translations(tag);

  // 6. The shell: single instance first, then the packaged configuration.
  shell::App* running = nullptr;
  // Guards both the pointer and the queue, which the instance callback shares with the set-up. A
  // null pointer means that launches must be queued.
  std::mutex running_mutex;
  std::vector<shell::InstanceLaunch> early;  // launches that arrived before the shell ran
  shell::InstanceLaunch self;
  self.args.assign(argv, argv + argc);
  // With a null buffer getcwd allocates the result, which must be freed here; on failure the
  // directory stays empty.
  if (char* cwd = getcwd(nullptr, 0); cwd != nullptr) {
    self.cwd = cwd;
    std::free(cwd);
  }
  shell::AppConfig config = load_packaged_config();
  // Has to happen before the configuration is moved into the app below.
  windows::keep_early_notices(config);
  shell::SingleInstance::Role role = shell::SingleInstance::Role::Primary;
  // The callback refers to the locals above by reference. The lock is declared after them and so
  // is destroyed before them, and it stays in scope for the whole run.
  auto lock = shell::SingleInstance::acquire(
      config.identifier, self,
      [&](const shell::InstanceLaunch& launch) {
        std::optional<shell::App> target;
        {
          std::lock_guard guard(running_mutex);
          if (running == nullptr) {
            early.push_back(launch);
            return;
          }
          // Copies the handle while the mutex is held, so the call below does not depend on the
          // shared pointer.
          target = *running;
        }
        // Outside the lock: opening the main window waits for the main thread.
        on_second_instance(*target, launch.args, launch.cwd);
      },
      &role);
  if (!lock) fatal(fmt::format("Single instance: {}", lock.error().message()));
  // Another instance is already running, so this process ends successfully without starting the
  // shell.
  if (role == shell::SingleInstance::Role::Secondary) {
    logger::flush();
    return 0;
  }

  shell::App app(std::move(config));
  int code = app.run(
      [&](shell::App& a) -> base::Status {
        TRY(setup_app(a, tag, translations));
        std::vector<shell::InstanceLaunch> waiting;
        {
          // Publishing the app and taking the queue under one lock means a launch is either in the
          // taken list or sees the pointer; none is lost in between or handled twice.
          std::lock_guard guard(running_mutex);
          running = &app;
          waiting.swap(early);
        }
        for (const auto& launch : waiting) on_second_instance(a, launch.args, launch.cwd);
        return {};
      },
      on_run_event);
  {
    std::lock_guard guard(running_mutex);
    // The app is destroyed before the lock, so the pointer is cleared while it is still valid; a
    // late callback then finds null instead of a dead object.
    running = nullptr;
  }
  logger::flush();
  return code;
}

}  // namespace view_main

// ---- The menu-bar icon ----------------------------------------------------------------------
namespace tray {

namespace asio = boost::asio;

// Derives the wanted visibility from the current features and sets it on every call, changed or
// not, if the icon exists. The remembered value only keeps the log to real changes. A failure to
// set it is ignored, as the next tick tries again.
bool Visibility::apply(app::NotificationUI& state) {
  const bool show = process_util::should_show_tray_icon(state.get_features());
  if (show != last_) {
    QLOG_INFO("Tray icon visibility changed: {}", show ? "shown" : "hidden");
    last_ = show;
  }
  if (state.shell && state.shell->has_tray_icon(app::TRAY_ICON_ID)) {
    (void)state.shell->set_tray_visible(app::TRAY_ICON_ID, show);
  }
  return show;
}

// Takes the shared pointer by value, so the state lives as long as the coroutine, whose loop has
// no end of its own.
asio::awaitable<void> tray_visibility_task(std::shared_ptr<app::NotificationUI> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Visibility visibility;
  // The first deadline is already reached, so visibility is applied at once and not one period
  // later. After a long stall the overdue ticks run back to back until the schedule has caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    visibility.apply(*state);
    due += VISIBILITY_PERIOD;  // a late tick does not move the schedule
  }
}

// Left and right clicks open the main window and return true; double clicks and the middle button
// return false. Without a shell the click still counts as handled.
bool on_tray_icon_event(app::NotificationUI& state, const Event& event) {
  if (event.kind != EventKind::Click || event.button == MouseButton::Middle) return false;
  QLOG_INFO("Tray icon clicked, showing main app window");
  if (state.shell) state.shell->show_main_app_window_home();
  return true;
}

}  // namespace tray
