/*
 * Feeds language tags to locale::locale_from_tag and compares the pellis::Locale that comes back.
 * One test mixes letter case, separators, regions and unusable input to pin down the fallbacks;
 * the other walks a fixed table and tries each tag in two spellings. The tests share no state, and
 * both add the tag to the failure message because one assertion line serves many inputs.
 */
#include "base/locale.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LocaleTest, Tags) {
  struct Case {
    std::string tag;
    pellis::Locale expected;
  };
  // A region without its own entry gives the language's general locale: "nl-BE" gives NL_NL and
  // "es-MX" gives ES_ES, while "es-419" keeps its own. Plain "pt" means Portugal, not Brazil.
  // Chinese has no general locale, so "zh", "zh-HK" and even "zh-Hant-TW" end up as EN_US, as do
  // unknown, empty and separator-only tags.
  const std::vector<Case> cases = {
      {"en_US", pellis::LOCALE_EN_US},  {"EN-us", pellis::LOCALE_EN_US},
      {"en", pellis::LOCALE_EN_US},     {"en-GB", pellis::LOCALE_EN_US},
      {"zh-CN", pellis::LOCALE_ZH_CN},  {"zh-Hans", pellis::LOCALE_ZH_CN},
      {"zh_TW", pellis::LOCALE_ZH_TW},  {"zh-Hant", pellis::LOCALE_ZH_TW},
      {"zh-Hant-TW", pellis::LOCALE_EN_US}, {"zh-HK", pellis::LOCALE_EN_US},
      {"zh", pellis::LOCALE_EN_US},
      {"nl", pellis::LOCALE_NL_NL},     {"nl-BE", pellis::LOCALE_NL_NL},
      {"fr-FR", pellis::LOCALE_FR_FR},  {"fr-CA", pellis::LOCALE_FR_FR},
      {"de_DE", pellis::LOCALE_DE_DE},  {"de-AT", pellis::LOCALE_DE_DE},
      {"ja-JP", pellis::LOCALE_JA_JP},  {"ja", pellis::LOCALE_JA_JP},
      {"pt-BR", pellis::LOCALE_PT_BR},  {"pt", pellis::LOCALE_PT_PT},
      {"pt-PT", pellis::LOCALE_PT_PT},  {"pt-AO", pellis::LOCALE_PT_PT},
      {"ru", pellis::LOCALE_RU_RU},     {"ru-RU", pellis::LOCALE_RU_RU},
      {"es-ES", pellis::LOCALE_ES_ES},  {"es-MX", pellis::LOCALE_ES_ES},
      {"es-419", pellis::LOCALE_ES_419}, {"es", pellis::LOCALE_ES_ES},
      {"it_IT", pellis::LOCALE_IT_IT},  {"id-ID", pellis::LOCALE_ID_ID},
      {"ko-KR", pellis::LOCALE_KO_KR},  {"tr-TR", pellis::LOCALE_TR_TR},
      {"th", pellis::LOCALE_TH_TH},     {"vi-VN", pellis::LOCALE_VI_VN},
      {"xx", pellis::LOCALE_EN_US},     {"", pellis::LOCALE_EN_US},
      {"-", pellis::LOCALE_EN_US},      {"xx-YY", pellis::LOCALE_EN_US},
      // Full Unicode lower-casing: the Kelvin sign becomes an ASCII 'k'.
      {"\xe2\x84\xaao-KR", pellis::LOCALE_KO_KR},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong tag.
  for (const Case& c : cases) {
    EXPECT_EQ(locale::locale_from_tag(c.tag), c.expected) << "tag: " << c.tag;
  }
}

TEST(LocaleTest, EveryTableTagMapsToItsLocale) {
  struct Entry {
    std::string tag;
    pellis::Locale expected;
  };
  const std::vector<Entry> table = {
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
  };
  // Guards the table itself: adding or dropping an entry stops the test here until the count is
  // changed as well.
  ASSERT_EQ(table.size(), 34u);
  for (const Entry& e : table) {
    EXPECT_EQ(locale::locale_from_tag(e.tag), e.expected) << e.tag;
    // Upper case and underscores give the same answer.
    std::string upper = e.tag;
    // "zh-hans" becomes "ZH_HANS" and "es-419" becomes "ES_419", since toupper leaves digits
    // alone. The tags are plain ASCII, so each char is a valid argument for toupper.
    for (char& ch : upper) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
    EXPECT_EQ(locale::locale_from_tag(upper), e.expected) << upper;
  }
}

}  // namespace
