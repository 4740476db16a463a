// The crash handler of both programs.
//
// On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) the handler writes a plain-text
// dump with the time, the signal, the fault address and a symbolised backtrace, announces it
// on standard error and in the log, and then lets the process die of the same signal. The
// service's dump is "Quenlowd.dmp" in the system product folder's "Dumps", the desktop
// program's "QuenlowView.dmp" in the per-user one; each crash replaces the previous file.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string_view>

namespace exception_handler {

// Installs the handler. `is_ui` picks the desktop program's dump file; only the first call
// sets it (a later call logs a warning and keeps the first choice). Everything the handler
// needs (the dump path, the symboliser's state) is prepared here, so that the handler itself
// stays away from the heap and from locks as far as it can.
void init(bool is_ui);

// The signal handler (installed with SA_SIGINFO | SA_ONSTACK). Runs at most once per process:
// a crash on any thread while one is being handled aborts at once.
void crash_signal_handler(int sig, siginfo_t* info, void* context);

// "SIGSEGV (Segmentation Fault)" and the like; "Unknown Signal" for anything else.
std::string_view signal_name(int sig);

// Writes one backtrace entry to `fd`: "  0x{address}: {name}\n" ("<unknown>" when `name` is
// null), followed by "         at {file}" and ":{line}" (when `line` > 0) and a line feed when
// `file` is known. Returns false when a write failed.
bool write_backtrace_frame(int fd, std::uintptr_t address, const char* name, const char* file,
                           int line);

}  // namespace exception_handler
