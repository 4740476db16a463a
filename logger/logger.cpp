#include "logger/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "logger/async_writer.h"
#include "logger/format.h"
#include "logger/rolling_file.h"

namespace logger {
namespace {

// Lines waiting for the writer; a line that finds this many waiting is dropped.
constexpr std::size_t kQueueCapacity = 128000;

enum Sink : int { kNoSink = 0, kConsole = 1, kFile = 2 };

std::mutex g_init_mutex;
// Set by the first `init`, even one that fails later: from then on `init` only swaps the level.
std::atomic<bool> g_level_slot{false};
std::atomic<int> g_level{static_cast<int>(Level::Debug)};
std::atomic<int> g_sink{kNoSink};
// Never released: the writer and its file last until the process ends.
std::atomic<detail::AsyncWriter*> g_writer{nullptr};
std::mutex g_console_mutex;
std::atomic<bool> g_whole_renderings{false};

thread_local RecordScope* t_scope = nullptr;

// An admitted record's bytes go to the scope that admitted it.
void charge(std::size_t bytes) {
  if (t_scope != nullptr) t_scope->written(bytes);
}

std::string_view console_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Process and thread ids cost a system call each; keep them, and ask again after a fork.
std::atomic<std::uint64_t> g_fork_generation{0};
std::atomic<pid_t> g_pid{0};

void after_fork_in_child() {
  g_fork_generation.fetch_add(1);
  g_pid.store(getpid());
}

pid_t current_pid() {
  static const bool registered = [] {
    g_pid.store(getpid());
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return true;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

pid_t current_tid() {
  thread_local pid_t tid = 0;
  thread_local std::uint64_t generation = 0;
  const std::uint64_t now = g_fork_generation.load(std::memory_order_relaxed);
  if (tid == 0 || generation != now) {
    tid = gettid();
    generation = now;
  }
  return tid;
}

void write_console(Level level, std::string_view body) {
  char time[40];
  std::size_t n = detail::format_local_time(time, sizeof time);
  std::string line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}\n", std::string_view(time, n),
                                 console_colour(level), detail::padded_level_name(level), body);
  std::lock_guard lock(g_console_mutex);
  text::write_stdout(line);
}

// "{pid} {tid} " of the calling thread, kept as text: both ids cost a system call, and the
// thread's text is asked for again only after a fork.
std::string_view ids_text() {
  thread_local char text[48];
  thread_local std::size_t size = 0;
  thread_local std::uint64_t generation = ~std::uint64_t{0};
  const std::uint64_t now = g_fork_generation.load(std::memory_order_relaxed);
  if (size == 0 || generation != now) {
    auto r = fmt::format_to_n(text, sizeof text, "{} {} ", current_pid(), current_tid());
    size = std::min(r.size, sizeof text);
    generation = now;
  }
  return {text, size};
}

// "{time} {level} " with the time of this thread's last record reused while the second is the same.
std::size_t cached_prefix(Level level, char* out, std::size_t size) {
  thread_local detail::LocalTimeCache cache;
  timespec now{};
  const bool ok = clock_gettime(CLOCK_REALTIME, &now) == 0;
  std::size_t n = detail::format_local_time_at(ok, now, cache, out, size);
  const std::string_view name = detail::padded_level_name(level);
  if (n + name.size() + 2 <= size) {
    out[n++] = ' ';
    std::memcpy(out + n, name.data(), name.size());
    n += name.size();
    out[n++] = ' ';
  }
  return n;
}

// One line: prefix, the record text that `body` appends, a line feed; handed to the writer.
// The line is charged to the thread's current scope.
template <class Body>
void emit(Level level, Body&& body) {
  const int sink = g_sink.load(std::memory_order_acquire);
  if (sink == kConsole) {
    fmt::memory_buffer text;
    body(text);
    write_console(level, std::string_view(text.data(), text.size()));
    charge(text.size());
    return;
  }
  detail::AsyncWriter* writer = g_writer.load(std::memory_order_acquire);
  if (writer == nullptr) return;
  // Formatted on the stack; only a record longer than the inline buffer touches the heap.
  fmt::memory_buffer line;
  char prefix[64];
  line.append(prefix, prefix + cached_prefix(level, prefix, sizeof prefix));
  body(line);
  line.push_back('\n');
  writer->try_push(std::string_view(line.data(), line.size()));
  charge(line.size());
}

// Appends "{pid} {tid} {file}:{line} " to `out`.
void append_origin(fmt::memory_buffer& out, std::string_view file, std::uint32_t line) {
  const std::string_view ids = ids_text();
  out.append(ids.data(), ids.data() + ids.size());
  out.append(file.data(), file.data() + file.size());
  out.push_back(':');
  const fmt::format_int number(line);
  out.append(number.data(), number.data() + number.size());
  out.push_back(' ');
}

}  // namespace

base::Status init(const std::string& path, std::uint8_t max_files, std::uint64_t max_size,
                  Level level) {
  std::lock_guard lock(g_init_mutex);
  if (g_level_slot.load()) {
    reload_level(level);
    return {};
  }
  g_level.store(static_cast<int>(level));
  g_level_slot.store(true);

  if (path == CONSOLE_LOG_PATH) {
    g_sink.store(kConsole, std::memory_order_release);
    return {};
  }

  auto parent = detail::parent_of(path);
  if (!parent) return base::Error("parent path could not be created");
  if (!text::is_valid_utf8(*parent)) return base::Error("could not convert path to string");
  if (int err = detail::create_dir_all(*parent); err != 0) {
    return base::Error(detail::error_text(err));
  }

  auto opened = detail::RollingFile::open(path, max_size, max_files);
  if (!opened) return base::Error(fmt::format("couldn't create file appender for path: '{}'", path));
  std::shared_ptr<detail::RollingFile> file = std::move(*opened);
  auto* writer = new detail::AsyncWriter(
      kQueueCapacity, [file](std::string_view line) { file->write(line); },
      [file] { file->flush(); });
  g_writer.store(writer, std::memory_order_release);
  g_sink.store(kFile, std::memory_order_release);
  return {};
}

void init_program_log(const std::filesystem::path& path) {
  constexpr std::uint8_t PROGRAM_LOG_FILES = 5;
  constexpr std::uint64_t PROGRAM_LOG_SIZE = 20971520;  // 20 MiB
  std::string log_text = path.string();
  if (text::utf8_lossy(log_text) != log_text) {
    std::fputs(fmt::format("Failed to convert log path to string: {}\n", log_text).c_str(), stderr);
  } else if (base::Status s = init(log_text, PROGRAM_LOG_FILES, PROGRAM_LOG_SIZE, Level::Debug); !s) {
    std::fputs(fmt::format("Failed to initialize logger: {}\n", s.error().message()).c_str(), stderr);
  }
}

void write_log(Level level, std::string_view file, std::uint32_t line, std::string_view message) {
  if (!enabled(level)) return;
  emit(level, [&](fmt::memory_buffer& out) {
    append_origin(out, file, line);
    out.append(message.data(), message.data() + message.size());
  });
}

void write_log_args(Level level, std::string_view file, std::uint32_t line,
                    fmt::string_view format, fmt::format_args args) {
  if (!enabled(level)) return;
  emit(level, [&](fmt::memory_buffer& out) {
    append_origin(out, file, line);
    fmt::vformat_to(std::back_inserter(out), format, args);
  });
}

void write_library_log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  emit(level, [&](fmt::memory_buffer& out) {
    out.append(target.data(), target.data() + target.size());
    out.append(std::string_view(": "));
    out.append(message.data(), message.data() + message.size());
  });
}

void reload_level(Level level) {
  if (!g_level_slot.load()) return;
  g_level.store(static_cast<int>(level));
}

namespace {
// The filter alone, without asking the current scope.
bool level_passes(Level level) {
  return g_sink.load(std::memory_order_relaxed) != kNoSink &&
         static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}
}  // namespace

bool enabled(Level level) { return level_passes(level) && (t_scope == nullptr || t_scope->admit()); }

void keep_whole_renderings(bool keep) { g_whole_renderings.store(keep); }

bool whole_renderings() { return g_whole_renderings.load(std::memory_order_relaxed); }

std::size_t detail::kept_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t kept = limit;
  // Back to the start of the character the cut falls in (at most three continuation bytes).
  for (int i = 0; i < 3 && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80;
       ++i) {
    --kept;
  }
  return kept;
}

ScopeGuard::ScopeGuard(RecordScope* scope) : previous_(std::exchange(t_scope, scope)) {}

ScopeGuard::~ScopeGuard() { t_scope = previous_; }

RecordScope* current_scope() { return t_scope; }

std::string file_name_of(std::string_view path) {
  // The last normal component: trailing separators and "." do not count, ".." has no name.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || !text::is_valid_utf8(name)) return {};
  return std::string(name);
}

void flush() {
  if (auto* writer = g_writer.load(std::memory_order_acquire)) writer->wait_written();
  if (g_sink.load() == kConsole) {
    std::lock_guard lock(g_console_mutex);
    std::fflush(stdout);
  }
}

void write_log_from_signal(Level level, std::string_view file, std::uint32_t line,
                           std::string_view message) {
  // A crash writes whatever scope the thread was in: the scope is not asked (nor safe to ask).
  if (!level_passes(level)) return;
  char buf[detail::AsyncWriter::kSignalLineSize];
  std::size_t n = detail::format_prefix(level, buf, sizeof buf - 1);
  auto r = fmt::format_to_n(buf + n, sizeof buf - 1 - n, "{} {} {}:{} {}", getpid(), gettid(),
                            file, line, message);
  n = static_cast<std::size_t>(r.out - buf);
  buf[n++] = '\n';
  if (g_sink.load() == kConsole) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(STDOUT_FILENO, buf + done, n - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    return;
  }
  if (auto* writer = g_writer.load(std::memory_order_acquire)) writer->push_from_signal(buf, n);
}

void wait_signal_lines(int timeout_ms) {
  if (auto* writer = g_writer.load(std::memory_order_acquire)) writer->wait_signal_lines(timeout_ms);
}

}  // namespace logger
