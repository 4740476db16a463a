// The translation documents built into the program, one JSON document per locale, and the
// lookup of one dotted key.
//
// Each document is a JSON object with the groups "statuses", "ui", "charts" and "errors", each
// mapping keys to texts; every document has the same keys and the same "{name}" placeholders.
// A key is addressed as "group.key".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pellis/template.pb.h"

namespace i18n {

// Placeholder values by name; applied in the map's own order.
using Params = std::map<std::string, std::string>;

// An embedded document by its file name ("en.json", "pt-BR.json", ...).
std::optional<std::string_view> embedded_document(std::string_view name);

// The file name of the document for a locale value: English for 0, 1 and any value outside the
// enumeration; both Spanish values share one document.
std::string_view document_name(int locale);

// The document for `locale`; every locale has one.
std::string_view translation_document(pellis::Locale locale);

// The text at `key` in `document` with the placeholders of `params` filled in, or the key
// itself when it names no text (logged at DEBUG). Placeholders without a value stay as they are.
std::string lookup(const nlohmann::json& document, std::string_view key,
                   const Params* params = nullptr);

}  // namespace i18n
