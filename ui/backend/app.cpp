/*
 * Sets up the state the running program shares and looks up page and program text in it, answering
 * with the key itself when the locale has no document.
 */
#include "ui/backend/app.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/async_lock.h"
#include "logger/logger.h"
#include "ui/backend/i18n.h"
#include "ui/backend/shell_hooks.h"

namespace app {

NotificationUI::NotificationUI(shell::App app, std::string locale_tag, TranslationMap table)
    : app_handle(app),
      shell(make_shell_hooks(app)),
      shutdown_tx(std::make_shared<svc::ShutdownSender>(app.runtime().get_executor())),
      locale(std::move(locale_tag)),
      translations(std::move(table)) {}

std::string translate(NotificationUI& state, std::string_view key, const i18n::Params* params) {
  std::lock_guard locale_lock(state.locale_mutex);
  std::lock_guard translations_lock(state.translations_mutex);
  // Both locks stay held until the lookup returns, because `entry` points into the map and
  // replacing the map would leave it dangling.
  const auto entry = state.translations.find(state.locale);
  if (entry == state.translations.end()) {
    QLOG_WARN("No translations found for locale: {}", state.locale);
    return std::string(key);
  }
  return i18n::lookup(entry->second, key, params);
}

}  // namespace app
