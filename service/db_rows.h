// The stored form of the incident rows: the JSON text of the two stored maps (`parameters`,
// `product_context`) and the decoding of a whole row.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/db_sqlite.h"
#include "service/db_types.h"

namespace db {

// The map in column `column` of the current row: a JSON object whose members are all texts.
// Error: "error occurred while decoding column \"{column}\": not a JSON object", or
// "... member \"{name}\" is not a string".
base::Result<std::map<std::string, std::string>> decode_string_map(const sqlite::Statement& row,
                                                                   std::string_view column);

// Reads the current row of a statement that selected the fifteen columns of EventDetails by name.
base::Result<EventDetails> decode_event_row(const sqlite::Statement& row);

// The JSON text stored for a map.
base::Result<std::string> encode_string_map(const std::map<std::string, std::string>& map);

}  // namespace db
