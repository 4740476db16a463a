// Text helpers of the log library: the line prefix (local time and level), path pieces and a
// UTF-8 check. Everything here formats into caller-provided output so that the crash path can
// use it on a fixed buffer without touching the heap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <time.h>

#include "logger/logger.h"

namespace logger::detail {

// The level right-aligned in five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level_name(Level level);

// "YYYY-MM-DD hh:mm:ss.mmm" of the current local time, or "<unknown time>".
// Writes at most `size` bytes (no terminator) and returns the count written.
std::size_t format_local_time(char* out, std::size_t size);

// "{time} {level} " written into `out` (at most `size` bytes); returns the count written.
std::size_t format_prefix(Level level, char* out, std::size_t size);

// The date and time down to the second of the last local time a thread formatted: records of the
// same second only add their milliseconds.
struct LocalTimeCache {
  bool valid = false;
  long second = 0;      // the Unix second `text` shows
  char text[24] = {};   // "YYYY-MM-DD hh:mm:ss" (wider when the year is)
  std::size_t size = 0;
};

// What `format_local_time` writes for the moment `now` (CLOCK_REALTIME), reading the local time
// only when `now` falls in another second than the one `cache` holds. `ok` false stands for a
// clock that could not be read.
std::size_t format_local_time_at(bool ok, const timespec& now, LocalTimeCache& cache, char* out,
                                 std::size_t size);

// The folder a log path lives in: nullopt when the path has none (empty, or only the root),
// "" for a bare file name (the working folder).
std::optional<std::string> parent_of(std::string_view path);

// Creates `dir` and every missing folder above it, one component at a time from the root down,
// with the default mode (subject to the file-creation mask). Returns 0 or the errno of the first
// creation that failed for another reason than "exists". Uses no heap (the crash handler calls it).
int create_dir_all(std::string_view dir);

// strerror without the locale machinery: the system's fixed description of an errno value.
const char* error_text(int err);

}  // namespace logger::detail
