// Quenlowd: the entry point. Log file, crash handler, command line, then console or daemon mode
// with the interrupt listener, then the service runtime.
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/exception_handler.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "service/http_client.h"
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

// The platform layer of the entry point: SIGINT becomes a call of the mode's closure on a
// listener thread. The signal action itself only posts a semaphore (async-signal-safe); the
// listener thread does the rest.
namespace platform {

namespace {
sem_t g_interrupt_semaphore;
// Leaked on purpose: the listener thread may use it until the process ends.
service_runner::InterruptSender* g_interrupt_sender = nullptr;

void on_sigint(int /*sig*/) {
  int saved = errno;
  sem_post(&g_interrupt_semaphore);
  errno = saved;
}

// A failed send (the receiver already consumed its one message and is gone) is ignored.
void send_interrupt() {
  if (g_interrupt_sender != nullptr) (void)g_interrupt_sender->send();
}
}  // namespace

void on_ctrl_c() {
  print_out("\nReceived Ctrl+C, shutting down...\n");
  send_interrupt();
}

void on_shutdown_signal() {
  QLOG_INFO("Received shutdown signal");
  send_interrupt();
}

// Installs the SIGINT action and the listener thread that runs `closure` for every SIGINT.
base::Status install_interrupt_listener(service_runner::InterruptSender sender,
                                        void (*closure)()) {
  if (sem_init(&g_interrupt_semaphore, 0, 0) != 0) {
    return base::Error(fmt::format("Error setting Ctrl-C handler: {}", std::strerror(errno)));
  }
  g_interrupt_sender = new service_runner::InterruptSender(std::move(sender));
  try {
    std::thread([closure] {
      for (;;) {
        if (sem_wait(&g_interrupt_semaphore) != 0) {
          if (errno == EINTR) continue;
          return;
        }
        closure();
      }
    }).detach();
  } catch (const std::exception& e) {
    return base::Error(fmt::format("Error setting Ctrl-C handler: {}", e.what()));
  }
  struct sigaction action {};
  action.sa_handler = &on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    return base::Error(fmt::format("Error setting Ctrl-C handler: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace platform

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
    print_out(fmt::format("Starting {} in debug mode (console application)\n", SERVICE_NAME));
    print_out("Press Ctrl+C to stop...\n");
    result = platform::install_interrupt_listener(std::move(sender), &platform::on_ctrl_c);
  } else {
    QLOG_INFO("Starting {} as launchd daemon", SERVICE_NAME);
    result = platform::install_interrupt_listener(std::move(sender), &platform::on_shutdown_signal);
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
