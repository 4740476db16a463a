#include "ui/backend/app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/exception_handler.h"
#include "base/locale.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/i18n.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/platform/mac/locale.h"
#include "ui/backend/windows.h"

namespace view_main {

namespace {

constexpr const char* TRAY_ID = "lumetra";
constexpr const char* TRAY_TOOLTIP = "Lumetra";
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  QLOG_ERROR("{}", text);
  logger::flush();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(101);
}

// Produces the packaged configuration on a thread with a large stack, as the shell's
// configuration reader may recurse deeply; start-up waits for it.
shell::AppConfig load_packaged_config() {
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

app::TranslationMap load_translations(const std::string& tag) {
  pellis::Locale locale = locale::locale_from_tag(tag);
  std::string_view document = i18n::translation_document(locale);
  nlohmann::json table;
  try {
    table = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    QLOG_ERROR("Failed to load translations: {}", fmt::format("Failed to parse locale {}: {}", tag, e.what()));
    table = nlohmann::json::object();
  }
  app::TranslationMap map;
  map.emplace(tag, std::move(table));
  return map;
}

base::Status setup_app(shell::App& app, const std::string& locale_tag,
                       const app::TranslationMap& translations) {
  QLOG_INFO("Creating tray icon");
  shell::TrayOptions tray;
  tray.id = TRAY_ID;
  tray.png = std::string(embedded_assets::window_icon_png());
  tray.tooltip = TRAY_TOOLTIP;
  tray.title = "";
  tray.on_event = [app](const shell::TrayEvent&) {};
  ASSIGN_OR_RETURN(shell::Tray icon, app.create_tray(std::move(tray)));
  TRY(icon.set_visible(false));

  std::string locale_copy = locale_tag;
  app::TranslationMap translations_copy = translations;
  mac::icon::set_dock_icon_visible(false);
  auto state = std::make_shared<app::NotificationUI>(app, std::move(locale_copy), std::move(translations_copy));
  app.manage(state);
  windows::configure_notification_window(app, false);
  // The service link, the location-permission task and the menu-bar visibility task start
  // here as those parts of the program arrive; they find the state in the registry.
  if (!app.state<app::NotificationUI>()) fatal("NotificationUI state is not registered");
  return {};
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      event.prevent_exit();
      break;
    case shell::RunEvent::Kind::WindowEvent:
      if (event.window_event.label == windows::MAIN_APP_LABEL &&
          event.window_event.kind == shell::WindowEventKind::Destroyed) {
        mac::icon::set_dock_icon_visible(false);
      }
      break;
    case shell::RunEvent::Kind::Reopen:
      if (!event.has_visible_windows) {
        QLOG_INFO("Reopen event received — showing main app window");
        windows::show_main_app_window_home(app);
      }
      break;
    case shell::RunEvent::Kind::Ready:
      break;
  }
}

void on_second_instance(const shell::App& app, const std::vector<std::string>&, const std::string&) {
  QLOG_INFO("Single instance: Received additional instance launch attempt");
  windows::show_main_app_window_home(app);
}

int async_main(int argc, char** argv) {
  // 1. Log file in the per-user product folder.
  std::filesystem::path log_path =
      paths::base_dir(true) / paths::LOGS_FOLDER / fmt::format("{}.log", paths::UI_PROGRAM_NAME);
  std::string log_text = log_path.string();
  if (paths::utf8_lossy(log_text) != log_text) {
    std::fputs(fmt::format("Failed to convert log path to string: {}\n", log_text).c_str(), stderr);
  } else if (base::Status s = logger::init(log_text, 5, 20971520, logger::Level::Debug); !s) {
    std::fputs(fmt::format("Failed to initialize logger: {}\n", s.error().message()).c_str(), stderr);
  }
  // 2. Crash handler (the desktop program's dump).
  exception_handler::init(true);
  // 3-5. Locale and translation table.
  std::string tag = mac::locale::detect_system_locale();
  QLOG_INFO("Detected system locale: {}", tag);
  app::TranslationMap translations = load_translations(tag);

  // 6. The shell: single instance first, then the packaged configuration.
  shell::App* running = nullptr;
  std::mutex running_mutex;
  std::vector<shell::InstanceLaunch> early;  // launches that arrived before the shell ran
  shell::InstanceLaunch self;
  self.args.assign(argv, argv + argc);
  if (char* cwd = getcwd(nullptr, 0); cwd != nullptr) {
    self.cwd = cwd;
    std::free(cwd);
  }
  shell::AppConfig config = load_packaged_config();
  shell::SingleInstance::Role role = shell::SingleInstance::Role::Primary;
  auto lock = shell::SingleInstance::acquire(
      config.identifier, self,
      [&](const shell::InstanceLaunch& launch) {
        std::lock_guard guard(running_mutex);
        if (running == nullptr) {
          early.push_back(launch);
          return;
        }
        on_second_instance(*running, launch.args, launch.cwd);
      },
      &role);
  if (!lock) fatal(fmt::format("Single instance: {}", lock.error().message()));
  if (role == shell::SingleInstance::Role::Secondary) {
    logger::flush();
    return 0;
  }

  shell::App app(std::move(config));
  int code = app.run(
      [&](shell::App& a) -> base::Status {
        TRY(setup_app(a, tag, translations));
        std::lock_guard guard(running_mutex);
        running = &app;
        for (const auto& launch : early) on_second_instance(a, launch.args, launch.cwd);
        early.clear();
        return {};
      },
      on_run_event);
  {
    std::lock_guard guard(running_mutex);
    running = nullptr;
  }
  logger::flush();
  return code;
}

}  // namespace view_main
