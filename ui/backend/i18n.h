// The translation tables built into the program, one JSON document per locale.
#pragma once

#include <string_view>

#include "pellis/template.pb.h"

namespace i18n {

// The document for `locale`; every locale has one.
std::string_view translation_document(pellis::Locale locale);

}  // namespace i18n
