#include "base/locale.h"

#include <array>
#include <string>
#include <utility>

#include "base/text.h"
#include "logger/logger.h"

namespace locale {
namespace {

// Tried in this order after normalisation; the first exact match wins.
constexpr std::array<std::pair<std::string_view, pellis::Locale>, 34> TAGS{{
    {"en-us", pellis::LOCALE_EN_US},   {"en", pellis::LOCALE_EN_US},
    {"zh-cn", pellis::LOCALE_ZH_CN},   {"zh-hans", pellis::LOCALE_ZH_CN},
    {"zh-tw", pellis::LOCALE_ZH_TW},   {"zh-hant", pellis::LOCALE_ZH_TW},
    {"nl-nl", pellis::LOCALE_NL_NL},   {"nl", pellis::LOCALE_NL_NL},
    {"fr-fr", pellis::LOCALE_FR_FR},   {"fr", pellis::LOCALE_FR_FR},
    {"de-de", pellis::LOCALE_DE_DE},   {"de", pellis::LOCALE_DE_DE},
    {"ja-jp", pellis::LOCALE_JA_JP},   {"ja", pellis::LOCALE_JA_JP},
    {"pt-br", pellis::LOCALE_PT_BR},   {"pt-pt", pellis::LOCALE_PT_PT},
    {"pt", pellis::LOCALE_PT_PT},      {"ru-ru", pellis::LOCALE_RU_RU},
    {"ru", pellis::LOCALE_RU_RU},      {"es-es", pellis::LOCALE_ES_ES},
    {"es", pellis::LOCALE_ES_ES},      {"es-419", pellis::LOCALE_ES_419},
    {"it-it", pellis::LOCALE_IT_IT},   {"it", pellis::LOCALE_IT_IT},
    {"id-id", pellis::LOCALE_ID_ID},   {"id", pellis::LOCALE_ID_ID},
    {"ko-kr", pellis::LOCALE_KO_KR},   {"ko", pellis::LOCALE_KO_KR},
    {"tr-tr", pellis::LOCALE_TR_TR},   {"tr", pellis::LOCALE_TR_TR},
    {"th-th", pellis::LOCALE_TH_TH},   {"th", pellis::LOCALE_TH_TH},
    {"vi-vn", pellis::LOCALE_VI_VN},   {"vi", pellis::LOCALE_VI_VN},
}};

// Full Unicode lower-casing (not only A to Z), then "_" becomes "-".
std::string normalise(std::string_view tag) {
  std::string lowered = text::unicode_lower(tag);
  for (char& c : lowered) {
    if (c == '_') c = '-';
  }
  return lowered;
}

pellis::Locale from_tag(std::string_view tag, bool may_retry) {
  const std::string normalised = normalise(tag);
  for (const auto& [known, value] : TAGS) {
    if (normalised == known) return value;
  }
  const std::size_t dash = normalised.find('-');
  if (dash == std::string::npos || !may_retry) {
    // The tag as this round got it: the caller's own text, or the lower-case primary subtag.
    QLOG_WARN("Unrecognised locale tag '{}', falling back to en-US", text::escape_control(tag));
    return pellis::LOCALE_EN_US;
  }
  // One more try with the primary subtag alone ("fr-CA" -> "fr").
  return from_tag(std::string_view(normalised).substr(0, dash), false);
}

}  // namespace

pellis::Locale locale_from_tag(std::string_view tag) { return from_tag(tag, true); }

}  // namespace locale
