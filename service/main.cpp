// Quenlowd: the entry point. Log file, crash handler, command line, then console or daemon mode
// with the interrupt listener, then the service runtime.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/exception_handler.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "service/http_client.h"
#include "service/platform/mod.h"
#include "service/service_runner.h"

namespace {

constexpr std::string_view SERVICE_NAME = "Quenlowd";

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_usage(const std::string& program) {
  print_out(fmt::format("Usage: {} [OPTION]\n", program));
  print_out("\nOptions:\n");
  print_out("  --debug                  Run as a console application (debug mode)\n");
  print_out("  -h, --help               Show this help message\n");
  print_out("\nNote:\n");
  print_out("  Portal configuration is provided via PortalAuthInfo messages from the Vantor client.\n");
  print_out("\nExample:\n");
  print_out(fmt::format("  sudo {} --debug\n", program));
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Log file.
  std::filesystem::path log_path =
      paths::base_dir(false) / paths::LOGS_FOLDER / fmt::format("{}.log", SERVICE_NAME);
  std::string log_text = log_path.string();
  if (paths::utf8_lossy(log_text) != log_text) {
    std::fputs(fmt::format("Failed to convert log path to string: {}\n", log_text).c_str(), stderr);
  } else if (base::Status s = logger::init(log_text, 5, 20971520, logger::Level::Debug); !s) {
    std::fputs(fmt::format("Failed to initialize logger: {}\n", s.error().message()).c_str(), stderr);
  }

  // 2. Crash handler.
  exception_handler::init(false);

  // Process-wide settings, before any other thread starts: a write to a socket whose peer has
  // gone returns an error instead of ending the process, and the HTTP library is ready.
  signal(SIGPIPE, SIG_IGN);
  http_client::global_init();

  // 3. Arguments, the program path included.
  std::vector<std::string> args(argv, argv + argc);
  std::string program = args.empty() ? std::string(SERVICE_NAME) : args[0];

  // 4. Help wins over everything else.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      print_usage(program);
      logger::flush();
      return 0;
    }
  }

  // 5. Mode.
  bool console = false;
  for (const auto& a : args) {
    if (a == "-debug" || a == "--debug") console = true;
  }

  auto [sender, receiver] = service_runner::interrupt_channel();
  base::Status result;
  if (console) {
    result = platform::start_console_mode(std::move(sender));
  } else {
    result = platform::start_daemon_mode(std::move(sender));
  }
  if (result) result = service_runner::run(std::move(receiver));

  if (!result) {
    QLOG_ERROR("Service error: {}", result.error().message());
    logger::flush();
    std::exit(1);
  }
  if (console) print_out("Debug mode shutdown complete\n");
  logger::flush();
  return 0;
}
