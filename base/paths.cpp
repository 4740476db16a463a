#include "base/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace paths {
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
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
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
    consumed = i + 1;
  }
  return need + 1;
}


std::filesystem::path product_dir_below(std::filesystem::path root) {
  return root / "Library" / "Application Support" / "Corvantis" / "Quenlow";
}

// The last normal component of a '/'-separated path: empty parts and "." are skipped, and a
// path that ends in ".." (or has no components at all) has none.
std::optional<std::string_view> last_normal_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      last = std::nullopt;
    } else if (!part.empty() && part != ".") {
      last = part;
    }
    pos = end + 1;
  }
  return last;
}

// The first `count` characters of a text (whole UTF-8 sequences; an invalid byte counts as one).
std::string_view first_characters(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) {
    std::size_t consumed = 0;
    std::size_t len = utf8_sequence(s, pos, consumed);
    pos += len == 0 ? consumed : len;
  }
  return s.substr(0, pos);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t consumed = 0;
    std::size_t n = utf8_sequence(s, pos, consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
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

std::filesystem::path base_dir(bool user) {
  if (!user) return product_dir_below("/");
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) {
    return product_dir_below(std::filesystem::path(SHARED_USERS_DIR));
  }
  return product_dir_below(std::filesystem::path(home));
}

std::filesystem::path assets_dir() { return base_dir(false) / ASSETS_FOLDER; }

std::filesystem::path dump_file_path(bool user, std::string_view program) {
  return base_dir(user) / DUMPS_FOLDER / fmt::format("{}.dmp", program);
}

std::filesystem::path service_dump_file_path() {
  return dump_file_path(false, SERVICE_PROGRAM_NAME);
}

std::filesystem::path ui_dump_file_path() { return dump_file_path(true, UI_PROGRAM_NAME); }

std::string asset_file_path(std::string reference) {
  if (reference.empty()) return {};
  std::optional<std::string_view> last = last_normal_component(reference);
  if (!last) return {};
  std::string name = utf8_lossy(*last);
  if (name.empty() || name.find(':') != std::string::npos) return {};
  return utf8_lossy((assets_dir() / name).string());
}

std::string ipc_socket_path(std::string_view endpoint_id) {
  std::filesystem::path dir = base_dir(false) / IPC_FOLDER;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // The folder must be searchable by every user (the desktop program runs unprivileged) and
  // writable only by its owner.
  while (::chmod(dir.c_str(), 0755) != 0 && errno == EINTR) {
  }
  std::string name = fmt::format("{}-{}.sock", SERVICE_PROGRAM_NAME, first_characters(endpoint_id, 8));
  return utf8_lossy((dir / name).string());
}

}  // namespace paths
