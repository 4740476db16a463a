// Text helpers every module shares: UTF-8 checks and repair, lower-casing (ASCII only, or full
// Unicode through ICU), and writing to standard output.
//
// Built into the lowest library of the project (the logger uses it too), so it depends on
// nothing of ours.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `count` characters of `bytes`, in bytes: whole UTF-8 sequences, an invalid byte
// counting as one character.
std::size_t prefix_bytes(std::string_view bytes, std::size_t count);

// How many UTF-16 code units `bytes` takes, as a web page counts its length: two for a
// character above U+FFFF, one for every other character and for each invalid sequence.
std::size_t utf16_length(std::string_view bytes);

// A to Z become a to z; every other byte stays (as SQLite's lower() does).
std::string ascii_lower(std::string_view bytes);
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Full Unicode lower-casing in the root locale: one character may become several ("İ" -> "i̇").
// An invalid UTF-8 sequence is lower-cased as U+FFFD; when the Unicode library fails, the text
// is lower-cased in ASCII only.
std::string unicode_lower(std::string_view utf8);

// `bytes` with every control character (C0 and DEL) written out: "\n", "\r" and
// "\t" as those two characters, the others as "\xNN". For values another
// process sent, before they go into a log record: a line break in them would
// start a record of their own making. Every other byte, the backslash included,
// stays as it is.
std::string escape_control(std::string_view bytes);

// An id from outside as a record shows it: escaped, and cut after its first 64 characters with
// its whole length in bytes ("... (N bytes)"), since an incident id may be megabytes long.
std::string shortened_id(std::string_view id);

// Writes `bytes` to standard output and flushes it.
void write_stdout(std::string_view bytes);

}  // namespace text
