#include "base/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace paths {
namespace {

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

}  // namespace

std::filesystem::path base_dir(bool user) {
  if (!user) return product_dir_below("/");
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) {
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
  std::string name = text::utf8_lossy(*last);
  if (name.empty() || name.find(':') != std::string::npos) return {};
  return text::utf8_lossy((assets_dir() / name).string());
}

std::string ipc_socket_path(std::string_view endpoint_id) {
  std::filesystem::path dir = base_dir(false) / IPC_FOLDER;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // The folder must be searchable by every user (the desktop program runs unprivileged) and
  // writable only by its owner.
  while (::chmod(dir.c_str(), 0755) != 0 && errno == EINTR) {
  }
  std::string name = fmt::format("{}-{}.sock", SERVICE_PROGRAM_NAME,
                                 endpoint_id.substr(0, text::prefix_bytes(endpoint_id, 8)));
  return text::utf8_lossy((dir / name).string());
}

}  // namespace paths
