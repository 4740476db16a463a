// The desktop program's one shared state and the translation of keys for its locale.
//
// Every field has its own small lock, held only while the field is read, copied or replaced,
// never across a wait. `translate` takes the lock of `locale` before that of `translations`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui/backend/i18n.h"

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

struct NotificationUI {
  // Page events, the menu-bar icon and windows, from any thread.
  std::shared_ptr<ShellHooks> shell;
  // The program's shutdown broadcast; nothing in the program sends it.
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
