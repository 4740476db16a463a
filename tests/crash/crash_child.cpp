// A program that installs the crash handler and then crashes on purpose.
//
//   crash_child <segv|abort|trap|double> [--service] [--init-twice] [--log PATH]
//
// --service picks the service's dump file (default: the desktop program's, below $HOME).
// "double" blocks the first handler on a full standard-error pipe and crashes a second thread.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/exception_handler.h"
#include "logger/logger.h"

namespace {

__attribute__((noinline)) void crash_with_null_write() {
  volatile int* target = reinterpret_cast<volatile int*>(0x10);
  *target = 42;
}

__attribute__((noinline)) void crash_with_abort() { std::abort(); }

__attribute__((noinline)) void crash_with_trap() { __builtin_trap(); }

// Fills the standard-error pipe so that the next write to it blocks.
void fill_stderr() {
  int flags = fcntl(STDERR_FILENO, F_GETFL);
  fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  char junk[4096];
  std::memset(junk, 'x', sizeof junk);
  while (write(STDERR_FILENO, junk, sizeof junk) > 0) {
  }
  while (write(STDERR_FILENO, junk, 1) > 0) {  // the last bytes of room too
  }
  fcntl(STDERR_FILENO, F_SETFL, flags);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  bool ui = true, twice = false;
  std::string log;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--service") ui = false;
    if (arg == "--init-twice") twice = true;
    if (arg == "--log" && i + 1 < argc) log = argv[++i];
  }
  if (!log.empty() && !logger::init(log, 5, 20971520, logger::Level::Debug)) return 3;

  exception_handler::init(ui);
  if (twice) exception_handler::init(!ui);
  logger::flush();

  if (mode == "segv") crash_with_null_write();
  if (mode == "abort") crash_with_abort();
  if (mode == "trap") crash_with_trap();
  if (mode == "double") {
    fill_stderr();
    std::thread second([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      crash_with_null_write();
    });
    raise(SIGBUS);  // its handler blocks on the full pipe
    second.join();
  }
  return 4;  // not reached
}
