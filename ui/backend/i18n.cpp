/*
 * Finds user-interface texts in embedded JSON documents. A locale number picks a file name from a
 * fixed table, the embedded document of that name supplies the JSON text, and the caller parses it
 * and passes it to the lookup. The lookup walks the parsed tree one dotted part at a time, and a
 * miss yields the key itself, so a caller gets something to display either way.
 */
#include "ui/backend/i18n.h"

#include <array>

#include "base/text.h"
#include "logger/logger.h"

namespace i18n {

namespace {

// Indexed by the locale value; 0 (unspecified) reads English like 1.
constexpr std::array<std::string_view, 19> LOCALE_DOCUMENTS = {
    "en.json",    "en.json", "zh-CN.json", "zh-TW.json", "nl.json", "fr.json", "de.json",
    "ja.json",    "pt-BR.json", "pt-PT.json", "ru.json", "es.json", "es.json", "it.json",
    "id.json",    "ko.json", "tr.json",    "th.json",    "vi.json",
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position, so the loop would insert without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a value that contains its own placeholder is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string_view document_name(int locale) {
  // The sign is tested before the cast, which would turn -1 into a huge index; 18 is the last
  // valid value.
  if (locale < 0 || static_cast<std::size_t>(locale) >= LOCALE_DOCUMENTS.size()) {
    return LOCALE_DOCUMENTS[0];
  }
  return LOCALE_DOCUMENTS[static_cast<std::size_t>(locale)];
}

std::string_view translation_document(pellis::Locale locale) {
  return embedded_document(document_name(locale)).value_or("{}");
}

std::string lookup(const nlohmann::json& document, std::string_view key, const Params* params) {
  const nlohmann::json* node = &document;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    // For "ui.title" the first round takes "ui" and moves start to 3, the second takes "title" and
    // ends the loop.
    const std::string part(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (!node->is_object()) {
      QLOG_DEBUG("Translation key not found: {}", text::escape_control(key));
      return std::string(key);
    }
    const auto member = node->find(part);
    if (member == node->end()) {
      QLOG_DEBUG("Translation key not found: {}", text::escape_control(key));
      return std::string(key);
    }
    node = &*member;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!node->is_string()) {
    QLOG_DEBUG("Translation value is not a string: {}", text::escape_control(key));
    return std::string(key);
  }
  std::string text = node->get<std::string>();
  if (params != nullptr) {
    // Each pass scans the text left by the previous one, so a value containing the placeholder of
    // a later name is expanded too.
    for (const auto& [name, value] : *params) replace_all(text, "{" + name + "}", value);
  }
  return text;
}

}  // namespace i18n
