// Maps the user's language tag ("en_US", "pt-BR", "zh-Hans") to the schema's locale value that
// selects notice texts and translation tables.
#pragma once

#include <string_view>

#include "pellis/template.pb.h"

namespace locale {

// Never fails and never returns LOCALE_UNSPECIFIED: a tag whose full form and primary subtag
// are both unknown becomes LOCALE_EN_US, with a warning naming what was tried last
// (the tag as given, or its primary subtag in lower case).
pellis::Locale locale_from_tag(std::string_view tag);

}  // namespace locale
