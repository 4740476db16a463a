// The user's language tag.
#pragma once

#include <string>

namespace mac::locale {

// The tool asked first; the system's own preferences tool, replaced in tests by a stand-in.
inline constexpr const char* LOCALE_TOOL = "defaults";

// The tag of the user's language ("fr-FR"): from `{tool} read -g AppleLocale` when that tool
// exists and answers, else from LANG (the part before the first "."), else "en-US". "_" becomes
// "-"; nothing else is changed. Never fails.
std::string detect_system_locale();
std::string detect_system_locale_with(const std::string& tool);

}  // namespace mac::locale
