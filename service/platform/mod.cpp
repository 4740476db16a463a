// SIGINT becomes a call of the mode's closure on a listener thread. The signal action itself
// only posts a semaphore (async-signal-safe); the listener thread does the rest.
#include "service/platform/mod.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"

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

// Installs the SIGINT action and the listener thread that runs `closure` for every SIGINT.
base::Status install_interrupt_listener(service_runner::InterruptSender sender,
                                        void (*closure)()) {
  if (sem_init(&g_interrupt_semaphore, 0, 0) != 0) {
    return base::Error(fmt::format("Error setting Ctrl-C handler: {}", std::strerror(errno)));
  }
  g_interrupt_sender = new service_runner::InterruptSender(std::move(sender));
  try {
    std::thread([closure] {
      pthread_setname_np(pthread_self(), service_runner::THREAD_NAME);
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
}  // namespace

void on_ctrl_c() {
  text::write_stdout("\nReceived Ctrl+C, shutting down...\n");
  send_interrupt();
}

void on_shutdown_signal() {
  QLOG_INFO("Received shutdown signal");
  send_interrupt();
}

base::Status start_console_mode(service_runner::InterruptSender sender) {
  text::write_stdout("Starting Quenlowd in debug mode (console application)\n");
  text::write_stdout("Press Ctrl+C to stop...\n");
  return install_interrupt_listener(std::move(sender), &on_ctrl_c);
}

base::Status start_daemon_mode(service_runner::InterruptSender sender) {
  QLOG_INFO("Starting Quenlowd as launchd daemon");
  return install_interrupt_listener(std::move(sender), &on_shutdown_signal);
}

}  // namespace platform
