/*
 * Builds the pieces of a log line's prefix and prepares the folder a log file goes into.
 * Timestamps are made either afresh on each call or through a caller-owned cache that holds the
 * text down to the second and gets only the milliseconds added. Output goes to the caller's
 * buffer, is cut at its size and carries no terminator, so callers must use the returned count.
 * The path helpers work on text alone, except for the one that creates folders.
 */
#include "logger/format.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace logger::detail {

std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "ERROR";
}

std::size_t format_local_time(char* out, std::size_t size) {
  timespec now{};
  std::tm tm{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &tm) == nullptr) {
    auto r = fmt::format_to_n(out, size, "<unknown time>");
    // `r.out` stops at the last byte really written, while `r.size` would give the uncut length.
    return static_cast<std::size_t>(r.out - out);
  }
  auto r = fmt::format_to_n(out, size, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                            now.tv_nsec / 1000000);
  return static_cast<std::size_t>(r.out - out);
}

std::size_t format_local_time_at(bool ok, const timespec& now, LocalTimeCache& cache, char* out,
                                 std::size_t size) {
  if (!ok) {
    auto r = fmt::format_to_n(out, size, "<unknown time>");
    return static_cast<std::size_t>(r.out - out);
  }
  if (!cache.valid || cache.second != static_cast<long>(now.tv_sec)) {
    std::tm tm{};
    // Cleared before the conversion, so a failure below cannot leave an entry that passes for a
    // good one.
    cache.valid = false;
    if (localtime_r(&now.tv_sec, &tm) == nullptr) {
      auto r = fmt::format_to_n(out, size, "<unknown time>");
      return static_cast<std::size_t>(r.out - out);
    }
    auto r = fmt::format_to_n(cache.text, sizeof cache.text, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    // `r.size` is the length before any cut: 19 for a four-digit year, so the 24 bytes suffice up
    // to a nine-digit one. The cache stays invalid on this path.
    if (r.size > sizeof cache.text) {
      // A year too wide for the cache: format it whole every time.
      auto full = fmt::format_to_n(out, size, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, now.tv_nsec / 1000000);
      return static_cast<std::size_t>(full.out - out);
    }
    cache.size = r.size;
    cache.second = static_cast<long>(now.tv_sec);
    cache.valid = true;
  }
  const std::size_t millis = static_cast<std::size_t>(now.tv_nsec / 1000000);
  // Zero-padded digits: 45 ms gives 0, 4 and 5, hence ".045".
  char tail[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                  static_cast<char>('0' + millis % 10)};
  std::size_t n = std::min(size, cache.size);
  std::memcpy(out, cache.text, n);
  // `n` never exceeds `size`, so the subtraction cannot wrap; a full buffer gets no tail.
  const std::size_t t = std::min(size - n, sizeof tail);
  std::memcpy(out + n, tail, t);
  return n + t;
}

std::size_t format_prefix(Level level, char* out, std::size_t size) {
  std::size_t n = format_local_time(out, size);
  auto r = fmt::format_to_n(out + n, size - n, " {} ", padded_level_name(level));
  return static_cast<std::size_t>(r.out - out);
}

std::optional<std::string> parent_of(std::string_view path) {
  // Trailing separators and "." components do not count as components.
  std::string_view s = path;
  // Each removal can expose another: "/a/./" becomes "/a/.", then "/a".
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(2);
      // "/." is the root itself, not an empty path.
      if (s.empty()) s = "/";
      continue;
    }
    break;
  }
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = s.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // Only separators stood before the name, as in "/a", so the parent is the root.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

int create_dir_all(std::string_view dir) {
  char buf[4096];
  if (dir.empty()) return 0;
  // One byte is kept for the terminator.
  if (dir.size() >= sizeof(buf)) return ENAMETOOLONG;
  std::memcpy(buf, dir.data(), dir.size());
  buf[dir.size()] = '\0';
  // Visit every prefix that ends a component, the root first.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // The end of `dir` closes a component too: "a/b" stops at 1 for "a" and at 3 for "a/b".
    if (i < dir.size() && buf[i] != '/') continue;
    if (buf[i - 1] == '/') continue;  // repeated separators
    char saved = buf[i];
    buf[i] = '\0';
    struct stat st{};
    if (stat(buf, &st) != 0) {
      // EEXIST means the folder appeared after the `stat`, which is as good as creating it.
      if (mkdir(buf, 0777) != 0 && errno != EEXIST) {
        int err = errno;
        buf[i] = saved;
        return err;
      }
    }
    buf[i] = saved;
  }
  return 0;
}

const char* error_text(int err) {
  // Gives null for a number it does not know.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "Unknown error";
}

}  // namespace logger::detail
