#include "ui/backend/app.h"

#include "logger/logger.h"

namespace app {

std::string translate(NotificationUI& state, std::string_view key, const i18n::Params* params) {
  std::lock_guard locale_lock(state.locale_mutex);
  std::lock_guard translations_lock(state.translations_mutex);
  const auto entry = state.translations.find(state.locale);
  if (entry == state.translations.end()) {
    QLOG_WARN("No translations found for locale: {}", state.locale);
    return std::string(key);
  }
  return i18n::lookup(entry->second, key, params);
}

}  // namespace app
