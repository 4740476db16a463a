#include "base/exception_handler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/paths.h"
#include "logger/format.h"
#include "logger/logger.h"

#if defined(QUENLOW_HAVE_LIBIBERTY)
// libiberty.h declares its own basename(), which clashes with <string.h>'s C++ overloads.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#endif

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define QUENLOW_HAVE_LIBBACKTRACE 1
#else
#include <dlfcn.h>
#include <execinfo.h>
#define QUENLOW_HAVE_LIBBACKTRACE 0
#endif

namespace exception_handler {
namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// -1 until the first init; then 0 (service) or 1 (desktop program) for the life of the process.
std::atomic<int> g_context_is_ui{-1};
std::atomic<bool> g_crash_in_progress{false};
std::atomic<int> g_crash_signal{0};

// Prepared at init so the handler does no path arithmetic on the heap.
std::once_flag g_prepare_once;
char g_dump_path[4096];
char g_dump_dir[4096];

// If symbolising hangs (the fault hit the allocator's lock, say), this ends the process anyway.
constexpr unsigned kWatchdogSeconds = 10;

// The alternate stack for the thread that installs the handler, so that a stack overflow on it
// can still be reported.
constexpr std::size_t kAltStackSize = 256 * 1024;

#if QUENLOW_HAVE_LIBBACKTRACE
backtrace_state* g_backtrace_state = nullptr;
#endif

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_text(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

// Formats into a fixed buffer (no heap) and writes the result.
template <class... Args>
bool write_format(int fd, fmt::format_string<Args...> format, Args&&... args) {
  char buf[4608];
  auto r = fmt::format_to_n(buf, sizeof buf, format, std::forward<Args>(args)...);
  std::size_t n = r.size < sizeof buf ? r.size : sizeof buf;
  return write_all(fd, buf, n);
}

// A fixed-size text that collects a message for standard error and the log at once.
struct Message {
  char text[4608];
  std::size_t size = 0;
  template <class... Args>
  void set(fmt::format_string<Args...> format, Args&&... args) {
    auto r = fmt::format_to_n(text, sizeof text - 1, format, std::forward<Args>(args)...);
    size = r.size < sizeof text - 1 ? r.size : sizeof text - 1;
    text[size] = '\0';
  }
  std::string_view view() const { return {text, size}; }
};

void copy_to(char (&dest)[4096], const std::string& src) {
  std::size_t n = src.size() < sizeof dest - 1 ? src.size() : sizeof dest - 1;
  std::memcpy(dest, src.data(), n);
  dest[n] = '\0';
}

// --- Backtrace -----------------------------------------------------------------------------

#if defined(QUENLOW_HAVE_LIBIBERTY)
// The demangled name of the frame being written; the handler runs once, so one buffer will do.
char g_demangled[16384];
std::size_t g_demangled_size = 0;
bool g_demangled_truncated = false;

void collect_demangled(const char* piece, std::size_t size, void*) {
  if (g_demangled_size + size >= sizeof g_demangled) {
    g_demangled_truncated = true;
    return;
  }
  std::memcpy(g_demangled + g_demangled_size, piece, size);
  g_demangled_size += size;
}

// The demangled form of `name` (on the stack and in the buffer above, no heap), or null.
const char* demangle(const char* name) {
  g_demangled_size = 0;
  g_demangled_truncated = false;
  if (cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_ANSI, collect_demangled, nullptr) == 0 ||
      g_demangled_truncated) {
    return nullptr;  // the mangled name stays: complete, if harder to read
  }
  g_demangled[g_demangled_size] = '\0';
  return g_demangled;
}

void release_demangled(const char*) {}
#else
const char* demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  return status == 0 ? demangled : nullptr;
}

void release_demangled(const char* demangled) { std::free(const_cast<char*>(demangled)); }
#endif

// Writes an entry with the demangled form of `name` where it has one.
void write_symbol(int fd, std::uintptr_t pc, const char* name, const char* file, int line) {
  const char* demangled = nullptr;
  if (name != nullptr && name[0] == '_' && name[1] == 'Z') demangled = demangle(name);
  write_backtrace_frame(fd, pc, demangled != nullptr ? demangled : name, file, line);
  if (demangled != nullptr) release_demangled(demangled);
}

#if QUENLOW_HAVE_LIBBACKTRACE
void ignore_backtrace_error(void*, const char*, int) {}

void take_symbol_name(void* data, std::uintptr_t, const char* symname, std::uintptr_t,
                      std::uintptr_t) {
  *static_cast<const char**>(data) = symname;
}

// Called once per symbol of each frame (an inlined call adds one), innermost first.
int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  const int fd = *static_cast<int*>(data);
  const char* name = function;
  if (name == nullptr) {
    // No debug information for this code: fall back to the symbol table.
    backtrace_syminfo(g_backtrace_state, pc, take_symbol_name, ignore_backtrace_error, &name);
    if (name == nullptr && file == nullptr) return 0;  // nothing known: no entry
  }
  write_symbol(fd, pc, name, file, line);
  return 0;
}

void prepare_symboliser() {
  // Only the state is made here. The symbol tables and debug information of the loaded modules
  // are read when a crash needs them: reading them up front costs hundreds of milliseconds and
  // tens of megabytes of resident memory for the life of the process, while a crash can afford
  // the wait. The state allocates with mmap rather than malloc, so the handler can do the
  // reading even when the fault hit the allocator.
  g_backtrace_state = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
}

void write_backtrace(int fd) {
  if (g_backtrace_state == nullptr) return;
  backtrace_full(g_backtrace_state, 0, on_frame, ignore_backtrace_error, &fd);
}
#else
void prepare_symboliser() {
  void* frames[4];
  backtrace(frames, 4);  // loads the unwinder now rather than in the handler
}

void write_backtrace(int fd) {
  void* frames[128];
  int count = backtrace(frames, 128);
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0) continue;  // nothing known: no entry
    write_symbol(fd, reinterpret_cast<std::uintptr_t>(frames[i]), info.dli_sname, nullptr, 0);
  }
}
#endif

// --- Preparation ---------------------------------------------------------------------------

void install_alt_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = mem;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) munmap(mem, kAltStackSize);
}

void prepare() {
  const bool is_ui = g_context_is_ui.load() == 1;
  const std::string path = (is_ui ? paths::ui_dump_file_path() : paths::service_dump_file_path()).string();
  copy_to(g_dump_path, path);
  copy_to(g_dump_dir, logger::detail::parent_of(path).value_or(std::string()));
  tzset();  // local time in the handler without loading the zone data
  prepare_symboliser();
  install_alt_stack();
}

// --- The dump ------------------------------------------------------------------------------

bool write_dump(int sig, const siginfo_t* info, Message& failure) {
  if (int err = logger::detail::create_dir_all(g_dump_dir); err != 0) {
    failure.set("Failed to create dump directory: {}", logger::detail::error_text(err));
    return false;
  }
  int fd = ::open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    failure.set("Failed to create dump file: {}", logger::detail::error_text(errno));
    return false;
  }
  auto fail = [&](const char* what) {
    failure.set("{}: {}", what, logger::detail::error_text(errno));
    ::close(fd);
    return false;
  };

  if (!write_text(fd, "========== CRASH DUMP ==========\n")) return fail("Failed to write to dump file");

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) gmtime_r(&now, &tm);
  if (!write_format(fd, "Timestamp: {:04}-{:02}-{:02} {:02}:{:02}:{:02}\n", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)) {
    return fail("Failed to write timestamp");
  }
  if (!write_format(fd, "Signal: {} ({})\n", sig, signal_name(sig))) return fail("Failed to write signal");
  if (info != nullptr &&
      !write_format(fd, "Fault Address: {:#x}\n", reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    return fail("Failed to write fault address");
  }
  if (!write_text(fd, "\n========== BACKTRACE ==========\n")) return fail("Failed to write backtrace header");
  write_backtrace(fd);  // failures of single entries are ignored
  if (!write_text(fd, "\n========== END CRASH DUMP ==========\n")) return fail("Failed to write dump footer");
  ::close(fd);
  return true;
}

// Ends the process by the crashing signal when the handler takes too long.
void watchdog(int) {
  const int sig = g_crash_signal.load();
  if (sig != 0) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
  _exit(128 + sig);
}

void die_by(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // A fault re-raises itself when the handler returns; anything else ends here.
}

}  // namespace

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGILL: return "SIGILL (Illegal Instruction)";
    case SIGABRT: return "SIGABRT (Abort)";
    case SIGFPE: return "SIGFPE (Floating Point Exception)";
    case SIGBUS: return "SIGBUS (Bus Error)";
    case SIGSEGV: return "SIGSEGV (Segmentation Fault)";
    default: return "Unknown Signal";
  }
}

bool write_backtrace_frame(int fd, std::uintptr_t address, const char* name, const char* file,
                           int line) {
  bool ok = write_format(fd, "  {:#x}: ", address);
  ok = write_text(fd, name != nullptr ? std::string_view(name) : "<unknown>") && ok;
  ok = write_text(fd, "\n") && ok;
  if (file != nullptr) {
    ok = write_text(fd, "         at ") && ok;
    ok = write_text(fd, file) && ok;
    if (line > 0) ok = write_format(fd, ":{}", line) && ok;
    ok = write_text(fd, "\n") && ok;
  }
  return ok;
}

void crash_signal_handler(int sig, siginfo_t* info, void*) {
  if (g_crash_in_progress.exchange(true)) {
    // A second crash while the first is handled: no second dump.
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  g_crash_signal.store(sig);
  signal(SIGALRM, watchdog);
  alarm(kWatchdogSeconds);

  const std::string_view name = signal_name(sig);
  Message message;
  message.set("Signal {} ({}) caught. Creating crash dump at: {}", sig, name, g_dump_path);
  write_text(STDERR_FILENO, "\n========== CRASH DETECTED ==========\n");
  write_format(STDERR_FILENO, "{}\n", message.view());
  logger::write_log_from_signal(logger::Level::Error, __FILE_NAME__, __LINE__, message.view());

  Message failure;
  if (write_dump(sig, info, failure)) {
    write_format(STDERR_FILENO, "SUCCESS: Crash dump created at: {}\n", g_dump_path);
    message.set("Crash dump created successfully at: {}", g_dump_path);
    logger::write_log_from_signal(logger::Level::Info, __FILE_NAME__, __LINE__, message.view());
  } else {
    write_format(STDERR_FILENO, "ERROR: Failed to create crash dump: {}\n", failure.view());
    message.set("Failed to create crash dump: {}", failure.view());
    logger::write_log_from_signal(logger::Level::Error, __FILE_NAME__, __LINE__, message.view());
  }
  write_text(STDERR_FILENO, "======================================\n\n");

  // Give the writer thread a moment to put the records down; it is usually a matter of
  // milliseconds, but a loaded machine may not schedule it at once.
  logger::wait_signal_lines(2000);
  die_by(sig);
}

void init(bool is_ui) {
  QLOG_INFO("Initializing macOS exception handler...");
  int unset = -1;
  if (!g_context_is_ui.compare_exchange_strong(unset, is_ui ? 1 : 0)) {
    QLOG_WARN("Exception handler already initialized, context not updated");
  }
  std::call_once(g_prepare_once, prepare);

  for (int sig : kHandledSignals) {
    struct sigaction action{};
    action.sa_sigaction = crash_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (sigaction(sig, &action, nullptr) == 0) {
      QLOG_INFO("Registered handler for {}", signal_name(sig));
    } else {
      QLOG_ERROR("Failed to register signal handler: {}",
                 fmt::format("Failed to register handler for signal {}", signal_name(sig)));
    }
  }
  QLOG_INFO("macOS exception handler initialized successfully");
}

}  // namespace exception_handler
