// Placeholder until the real writer lands: records go to standard error at DEBUG and above.
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace logger {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::Debug)};
}

base::Status init(const std::string&, std::uint8_t, std::uint64_t, Level level) {
  reload_level(level);
  return {};
}

void write_log(Level level, std::string_view file, std::uint32_t line, std::string_view message) {
  if (!enabled(level)) return;
  std::string text = fmt::format("{} {} {}:{} {}\n", getpid(), gettid(), file, line, message);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void write_library_log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string text = fmt::format("{}: {}\n", target, message);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void reload_level(Level level) { g_level = static_cast<int>(level); }

bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

std::string file_name_of(std::string_view path) {
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace logger
