// The desktop program's shared state, the translation of keys for its locale, and its
// start-up, set-up and run-event handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/i18n.h"
#include "ui/backend/shell/single_instance.h"

namespace svc {
class ShutdownSender;
}
namespace svc_client {
class OutgoingQueue;
}

namespace app {

class ShellHooks;

// Locale tag -> translation document.
using TranslationMap = std::map<std::string, nlohmann::json>;

// The program's one shared state, registered with the shell. Every field has its own small
// lock, held only while the field is read, copied or replaced, never across a wait;
// `translate` takes the lock of `locale` before that of `translations`.
struct NotificationUI {
  // The running application (a null handle in tests that run without the shell).
  shell::App app_handle{std::shared_ptr<shell::AppImpl>()};
  // Page events, the menu-bar icon and the main window, over `app_handle` or a test stand-in.
  std::shared_ptr<ShellHooks> shell;
  // The program's shutdown broadcast; nothing in the program sends it. The service link
  // subscribes to it.
  std::shared_ptr<svc::ShutdownSender> shutdown_tx;

  // The current connection's outgoing queue; empty while there is no connection.
  std::mutex ipc_sender_mutex;
  std::shared_ptr<svc_client::OutgoingQueue> ipc_sender;

  std::mutex locale_mutex;
  std::string locale;

  std::mutex translations_mutex;
  TranslationMap translations;

  // The agent's feature bits as last received (0 until then).
  std::mutex features_mutex;
  std::int32_t features = 0;

  NotificationUI() = default;
  // The state of the running program: hooks over `app`, the shutdown broadcast on its runtime.
  NotificationUI(shell::App app, std::string locale_tag, TranslationMap table);

  std::int32_t get_features() {
    std::lock_guard lock(features_mutex);
    return features;
  }
  std::string get_locale() {
    std::lock_guard lock(locale_mutex);
    return locale;
  }
};

// The text for `key` in the document of the current locale, placeholders filled in; the key
// itself when there is no document for the locale (WARN) or no text at the key.
std::string translate(NotificationUI& state, std::string_view key,
                      const i18n::Params* params = nullptr);

}  // namespace app

namespace view_main {

// The start-up of the program (never returns on the first copy; 0 for a copy that handed over).
int async_main(int argc, char** argv);

// The locale tag and the one-entry translation map for it.
app::TranslationMap load_translations(const std::string& tag);

// The one-time location-permission request at start-up; logs its outcome.
void location_permission_task();

base::Status setup_app(shell::App& app, const std::string& locale, const app::TranslationMap& translations);
void on_run_event(shell::App& app, shell::RunEvent& event);
// The menu-bar icon's event handler: hands clicks to the tray part of the program.
void on_tray_icon_event(const shell::App& app, const shell::TrayEvent& event);
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace view_main
