// The translation documents compiled into the program and the lookup of one dotted key.
//
// Each document is a JSON object with the groups "statuses", "ui", "charts" and "errors", each
// mapping keys to texts; every document has the same keys and the same "{name}" placeholders.
// A key is addressed as "group.key".
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ui/backend/embedded_files.h"

namespace i18n {

// Placeholder values by name; applied in the map's own order.
using Params = std::map<std::string, std::string>;

// Every embedded document, by file name ("en.json", "pt-BR.json", ...).
std::span<const embedded_files::File> documents();

// The file name of the document for a `pellis::Locale` value: English for 0, 1 and any value
// outside the enumeration; both Spanish values share one document.
std::string_view document_name(int locale);

// The document for `locale` parsed; the error is "Failed to parse locale {tag}: {reason}".
base::Result<nlohmann::json> load_document(int locale, std::string_view tag);

// The text at `key` in `document` with the placeholders of `params` filled in, or the key
// itself when it names no text (logged at DEBUG). Placeholders without a value stay as they are.
std::string lookup(const nlohmann::json& document, std::string_view key,
                   const Params* params = nullptr);

}  // namespace i18n
