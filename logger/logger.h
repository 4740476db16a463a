// The one log facility of both programs.
//
// Own records: QLOG_INFO("Connected to {}", path) and friends fill in the source file name
// and line. Libraries underneath (database statements, HTTP transfers) report through
// `write_library_log`, which goes through the same filter and file in a shorter form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"

namespace logger {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A log path equal to this text sends the records to standard output instead of a file.
inline constexpr std::string_view CONSOLE_LOG_PATH = "9F03D637-AC5F-4F27-B21F-09A646FB6C7C";

// Starts the log once per process; a second call only changes the level.
// Lines go to `path` (its folders are created), which is rotated before a write once it holds
// `max_size` bytes, keeping `max_files` older files "{path}.1" (newest) to "{path}.{max_files}".
// A background thread writes them; a line that finds 128,000 lines waiting is dropped.
// Errors: "parent path could not be created", "could not convert path to string", a folder
// creation error as the system reports it, "couldn't create file appender for path: '{path}'".
// After a failure the process has no log, and a later call only changes the level.
base::Status init(const std::string& path, std::uint8_t max_files, std::uint64_t max_size,
                  Level level);

// A program's start of its log, the same in both programs: `init` with `path` (the program's log
// file in its product folder's Logs), 5 older files of up to 20 MiB each, level DEBUG. A path that
// is not valid UTF-8 ("Failed to convert log path to string: {}") or a failed `init` ("Failed to
// initialize logger: {}") is reported on standard error, and the program goes on without a log.
void init_program_log(const std::filesystem::path& path);

// ---- What one record may hold ---------------------------------------------------------------

// The most bytes of one value a record shows. A value from outside (a peer's id or text, a
// portal's error body) may be megabytes long, and the log keeps only so many bytes in all: every
// text argument of the QLOG_ macros longer than this is cut at a character boundary and followed
// by "... ({N} bytes)" with its whole length.
inline constexpr std::size_t VALUE_BYTES = 4096;

// A debug rendering of a whole message (a frame read, a portal's reply), cut as a value is
// unless whole renderings were asked for.
struct Rendering {
  std::string_view text;
};
inline Rendering rendering(std::string_view text) { return Rendering{text}; }

// Whether renderings are written whole from now on (the service's console mode, which an
// operator runs to see every message as it came).
void keep_whole_renderings(bool keep);
bool whole_renderings();

namespace detail {

// A text argument of a record, cut to `limit` bytes when written.
struct BoundedText {
  std::string_view text;
  std::size_t limit = VALUE_BYTES;
};

// How many bytes of `text` a cut to `limit` keeps: never half a UTF-8 sequence.
std::size_t kept_bytes(std::string_view text, std::size_t limit);

template <class T>
decltype(auto) bounded(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return BoundedText{std::string_view(value)};
  } else {
    return (value);
  }
}

}  // namespace detail

// ---- Record scopes ---------------------------------------------------------------------------

// Records written on a thread while a scope is current there are the scope's to admit and to
// charge: it decides whether each is written, and learns how many bytes each one took. The
// service makes the work of one desktop user current under one scope, so that what that user's
// requests make it write stays bounded.
class RecordScope {
 public:
  virtual ~RecordScope() = default;
  // Whether the next record is written; false leaves it out.
  virtual bool admit() = 0;
  // An admitted record took `bytes` bytes of the log.
  virtual void written(std::size_t bytes) = 0;
};

// Makes `scope` (null: none) the current one of this thread until the guard ends, when the one
// before is current again.
class ScopeGuard {
 public:
  explicit ScopeGuard(RecordScope* scope);
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  RecordScope* previous_;
};

// The scope current on this thread, if any.
RecordScope* current_scope();

// ---- Records ---------------------------------------------------------------------------------

// Emits one own record: "{pid} {tid} {file}:{line} {message}". Never fails.
void write_log(Level level, std::string_view file, std::uint32_t line, std::string_view message);

// `write_log` with the message given as a format and its arguments, formatted straight into the
// record (the QLOG_ macros call it: the message is never built as a text of its own first).
void write_log_args(Level level, std::string_view file, std::uint32_t line,
                    fmt::string_view format, fmt::format_args args);

// Every text argument is cut to VALUE_BYTES (see above).
template <class... Args>
void write_log_format(Level level, std::string_view file, std::uint32_t line,
                      fmt::format_string<Args...> format, Args&&... args) {
  write_log_args(level, file, line, format, fmt::make_format_args(detail::bounded(args)...));
}

// Emits one record of a library underneath; `target` names the library ("sqlite", "http").
void write_library_log(Level level, std::string_view target, std::string_view message);

// Swaps the level filter (used by a second `init`).
void reload_level(Level level);

// Whether a record at `level` passes the filter and the current scope admits it; lets call
// sites skip formatting.
bool enabled(Level level);

// The last component of a source path, or "" when there is none or it is not valid UTF-8.
std::string file_name_of(std::string_view path);

// Waits until every line queued before the call has been written to the log file and flushed
// (tests and end-to-end checks read the file afterwards). Returns at once without a log file.
void flush();

// The crash handler's form of `write_log`: formats into a fixed buffer and hands the line to
// the writer without touching the heap and without blocking on a lock. Only for fatal-signal
// handlers; a few lines per process at most.
void write_log_from_signal(Level level, std::string_view file, std::uint32_t line,
                           std::string_view message);

// Gives the writer up to `timeout_ms` to put the lines of `write_log_from_signal` into the file.
void wait_signal_lines(int timeout_ms);

}  // namespace logger

template <>
struct fmt::formatter<logger::detail::BoundedText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const logger::detail::BoundedText& value, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    const std::size_t kept = logger::detail::kept_bytes(value.text, value.limit);
    auto out = fmt::formatter<std::string_view>::format(value.text.substr(0, kept), ctx);
    if (kept < value.text.size()) out = fmt::format_to(out, "... ({} bytes)", value.text.size());
    return out;
  }
};

template <>
struct fmt::formatter<logger::Rendering> : fmt::formatter<logger::detail::BoundedText> {
  template <class FormatContext>
  auto format(const logger::Rendering& value, FormatContext& ctx) const -> decltype(ctx.out()) {
    const logger::detail::BoundedText text{
        value.text, logger::whole_renderings() ? value.text.size() : logger::VALUE_BYTES};
    return fmt::formatter<logger::detail::BoundedText>::format(text, ctx);
  }
};

#define QLOG_AT(level, ...)                                                                    \
  do {                                                                                         \
    if (::logger::enabled(level))                                                              \
      ::logger::write_log_format(level, __FILE_NAME__, static_cast<std::uint32_t>(__LINE__),   \
                                 __VA_ARGS__);                                                 \
  } while (0)

#define QLOG_TRACE(...) QLOG_AT(::logger::Level::Trace, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::logger::Level::Debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::logger::Level::Info, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::logger::Level::Warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(::logger::Level::Error, __VA_ARGS__)
