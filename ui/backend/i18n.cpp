#include "ui/backend/i18n.h"

namespace i18n {

// The tables themselves come with the translation part of the program; until then every
// locale has an empty table, so every text is shown by its key.
std::string_view translation_document(pellis::Locale) { return "{}"; }

}  // namespace i18n
