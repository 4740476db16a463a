// Quenlowd: the entry point. Log file, crash handler, command line, then console or daemon mode
// with the interrupt listener, then the service runtime.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/exception_handler.h"
#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "proto/decode.h"
#include "service/http_client.h"
#include "service/platform/mod.h"
#include "service/service_runner.h"

namespace {

constexpr std::string_view SERVICE_NAME = "Quenlowd";


void print_usage(const std::string& program) {
  text::write_stdout(fmt::format("Usage: {} [OPTION]\n", program));
  text::write_stdout("\nOptions:\n");
  text::write_stdout("  --debug                  Run as a console application (debug mode)\n");
  text::write_stdout("  -h, --help               Show this help message\n");
  text::write_stdout("\nNote:\n");
  text::write_stdout("  Portal configuration is provided via PortalAuthInfo messages from the Vantor client.\n");
  text::write_stdout("\nExample:\n");
  text::write_stdout(fmt::format("  sudo {} --debug\n", program));
}

// Plug-ins that connect and have not yet written each hold a descriptor; the usual soft limit
// of 1,024 runs out long before the hard one. Raised as far as the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QLOG_WARN("Failed to read the open file limit: {}", std::strerror(errno));
    return;
  }
  const rlim_t soft = limit.rlim_cur;
  if (soft == limit.rlim_max) {
    QLOG_DEBUG("Open file limit: soft {}, hard {}", soft, limit.rlim_max);
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QLOG_WARN("Failed to raise the open file limit from {} to {}: {}", soft, limit.rlim_max,
              std::strerror(errno));
    return;
  }
  QLOG_DEBUG("Open file limit: soft {} raised to the hard limit {}", soft, limit.rlim_max);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Log file.
  logger::init_program_log(paths::base_dir(false) / paths::LOGS_FOLDER /
                           fmt::format("{}.log", SERVICE_NAME));

  // 2. Crash handler.
  exception_handler::init(false);
  // The protobuf runtime's own complaints go to our log, not to standard error.
  proto::install_log_handler();

  // Process-wide settings, before any other thread starts: a write to a socket whose peer has
  // gone returns an error instead of ending the process, and the HTTP library is ready.
  signal(SIGPIPE, SIG_IGN);
  http_client::global_init();
  raise_descriptor_limit();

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
    // The console mode is what an operator runs to watch the service: every message it reads,
    // and every portal reply, is written whole.
    logger::keep_whole_renderings(true);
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
  if (console) text::write_stdout("Debug mode shutdown complete\n");
  logger::flush();
  return 0;
}
