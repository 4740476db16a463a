// The desktop program's shared state and its start-up, set-up and run-event handlers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/shell/single_instance.h"

namespace app {

using TranslationMap = std::map<std::string, nlohmann::json>;

// The side of a shutdown watch that waits; nothing in the program raises it.
class ShutdownWatch {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  [[nodiscard]] bool raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;
};

// The service link's outgoing queue, defined by the service link.
class IpcSender;

// The program's one shared state, registered with the shell.
struct NotificationUI {
  shell::App app_handle;
  std::shared_ptr<ShutdownWatch> shutdown_tx;
  std::mutex ipc_sender_mutex;
  std::optional<std::shared_ptr<IpcSender>> ipc_sender;
  std::mutex shutdown_rx_mutex;
  std::shared_ptr<ShutdownWatch> shutdown_rx;
  std::mutex locale_mutex;
  std::string locale;
  std::mutex translations_mutex;
  TranslationMap translations;
  std::mutex features_mutex;
  std::int32_t features = 0;

  NotificationUI(shell::App app, std::string locale_tag, TranslationMap table)
      : app_handle(std::move(app)),
        shutdown_tx(std::make_shared<ShutdownWatch>()),
        shutdown_rx(shutdown_tx),
        locale(std::move(locale_tag)),
        translations(std::move(table)) {}
};

}  // namespace app

namespace view_main {

// The start-up of the program (never returns on the first copy; 0 for a copy that handed over).
int async_main(int argc, char** argv);

// The locale tag and the one-entry translation map for it.
app::TranslationMap load_translations(const std::string& tag);

base::Status setup_app(shell::App& app, const std::string& locale, const app::TranslationMap& translations);
void on_run_event(shell::App& app, shell::RunEvent& event);
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace view_main
