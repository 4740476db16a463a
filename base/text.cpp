/*
 * Walks byte strings as UTF-8 and rewrites them for comparison, display and logging. A single
 * decoder, utf8_sequence, decides where a character or an invalid piece ends; validation, repair,
 * prefix cutting and UTF-16 counting advance by what it reports, so they agree on what one
 * character is. Lower-casing goes through ICU in UTF-16 and drops to ASCII when a step fails.
 * Escaping looks at single bytes, which cannot split a character, since every byte of a multi-byte
 * sequence is 0x80 or above.
 */
#include "base/text.h"

#include <unicode/ustring.h>

#include <cstdio>

namespace text {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `pos`, or 0 with `consumed` set to the length of the
// maximal invalid prefix (at least 1), so that each such prefix becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte only; later bytes use the full 0x80 to 0xBF. Some leads narrow
  // them: E0 80 80 fails at its second byte, because 0x80 is below 0xA0, which rules out that
  // overlong form.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, so they end in the last branch with stray
  // continuation bytes and 0xF5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (lead >= 0xEE && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    unsigned char c = byte(pos + i);
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    // Counts the bytes accepted so far, never the offending one, so decoding resumes there: E2 82
    // 41 gives consumed = 2, then 'A' is read normally. A sequence cut off by the end of input is
    // treated likewise.
    consumed = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {  // the common case, without the call
      ++pos;
      continue;
    }
    std::size_t consumed = 0;
    std::size_t n = utf8_sequence(s, pos, consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t consumed = 0;
    std::size_t n = utf8_sequence(bytes, pos, consumed);
    if (n == 0) {
      out += REPLACEMENT_CHARACTER;
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// The result never exceeds s.size(); a `count` beyond the text yields its whole length.
std::size_t prefix_bytes(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) {
    std::size_t consumed = 0;
    std::size_t len = utf8_sequence(s, pos, consumed);
    pos += len == 0 ? consumed : len;
  }
  return pos;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(s, pos, consumed);
    // Only four-byte sequences encode characters above U+FFFF, which need a surrogate pair. An
    // invalid piece has len 0 and counts as one unit.
    units += len == 4 ? 2 : 1;
    pos += len == 0 ? consumed : len;
  }
  return units;
}

std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Three conversions (to UTF-16, lower-case, back to UTF-8), each called twice: first without a
// buffer to measure, then into a string of exactly that length.
std::string unicode_lower(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       0xFFFD, nullptr, &status);
  // Overflow is the expected outcome of a measuring call, so only other failures count.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(utf8);
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  // ICU calls return at once if `status` already holds a failure, and overflow is one, so it is
  // reset before each call.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return ascii_lower(utf8);

  status = U_ZERO_ERROR;
  // Measured anew because lower-casing can change the length: "İ" is one UTF-16 unit and becomes
  // two.
  int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(utf8);
  std::u16string lower(static_cast<std::size_t>(lower_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return ascii_lower(utf8);

  status = U_ZERO_ERROR;
  int32_t utf8_length = 0;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(utf8);
  std::string out(static_cast<std::size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return ascii_lower(utf8);
  return out;
}

std::string escape_control(std::string_view bytes) {
  const auto is_control = [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test,
    // escaping every non-ASCII letter.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  };
  std::size_t first = 0;
  while (first < bytes.size() && !is_control(bytes[first])) ++first;
  if (first == bytes.size()) return std::string(bytes);  // the common case: nothing to escape
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(bytes.substr(0, first));
  out.reserve(bytes.size() + 8);
  for (std::size_t i = first; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!is_control(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        // High digit first: byte 0x1B is written as "\x1b".
        out.push_back(HEX[u >> 4]);
        out.push_back(HEX[u & 0xF]);
      }
    }
  }
  return out;
}

std::string shortened_id(std::string_view id) {
  constexpr std::size_t SHOWN = 64;
  const std::size_t kept = prefix_bytes(id, SHOWN);
  // Cut before escaping, so the limit counts the id's own characters and no escape is split; the
  // shown text can still be longer than 64. An id of 100 ASCII letters gives 64 of them and "...
  // (100 bytes)", while one of exactly 64 gets no suffix.
  std::string shown = escape_control(id.substr(0, kept));
  if (kept < id.size()) {
    shown += "... (";
    shown += std::to_string(id.size());
    shown += " bytes)";
  }
  return shown;
}

void write_stdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Output to a pipe or file is normally block-buffered; the flush hands it over now.
  std::fflush(stdout);
}

}  // namespace text
