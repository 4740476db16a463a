// Compact JSON straight from a message's wire bytes, for the debug log.
//
// The text is the one the protocol-buffer library's JSON printer gives for the same bytes once
// parsed (lower camel case names, enumeration values by name, 64-bit integers quoted, bytes in
// base64, times as date-time texts, fields at their default left out), without building a
// message, converting it back to binary and resolving its types on every call. It covers the
// bytes that a protocol-buffer writer produces for this schema; for anything else (fields out of
// number order or given twice, broken or unusual encodings, field kinds the schema does not
// use, times out of range) it declines and the caller takes the library's way, so the text
// stays the library's in every case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace proto::detail {

enum class WireRendering {
  Rendered,  // the text is in `out`
  Declined,  // the library's parser and printer decide
  CutShort,  // a field runs past the end of the bytes (or of its message): nothing can decode it
};

// Appends the JSON text of `bytes`, read as a message of `descriptor`, to `out`; on any outcome
// but Rendered, `out` is left in an unspecified state. Safe from any thread.
WireRendering render_wire_json(const google::protobuf::Descriptor* descriptor,
                               std::string_view bytes, std::string& out);

// The credentials' masked line, for a message of texts, 32-bit integers and booleans only: the
// text that the rendering above gives once read back and written out again by nlohmann's compact
// dump (which escapes only the quote, the backslash and the controls below U+0020), with the
// value of every text field whose JSON name `masked` picks replaced by "***({} chars)" carrying
// its length in bytes. Declined for any other kind of field.
WireRendering render_wire_json_masked(const google::protobuf::Descriptor* descriptor,
                                      std::string_view bytes, std::string& out,
                                      bool (*masked)(std::string_view json_name));

// How many fields a parse of `bytes` as a message of `descriptor` reads: every tag at every
// level, in nested messages, map entries and unknown groups alike (an unknown length-delimited
// field counts once, as the parser keeps it as one blob). Counting stops as soon as the count
// passes `limit`, and where the parser would stop with an error. Much cheaper than the parse it
// stands for: no allocation, one look-up per field. Safe from any thread.
std::size_t count_parsed_fields(const google::protobuf::Descriptor* descriptor,
                                std::string_view bytes, std::size_t limit);

}  // namespace proto::detail
