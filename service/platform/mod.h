// The platform layer of Quenlowd's entry point: the two run modes and the interrupt listener.
// SIGINT is the only signal with an orderly path; each SIGINT becomes one call of the mode's
// closure on a listener thread, which sends one message on the interrupt channel.
#pragma once

#include "base/error.h"
#include "service/service_runner.h"

namespace platform {

// Console mode: prints the start note, then installs the listener with `on_ctrl_c`.
base::Status start_console_mode(service_runner::InterruptSender sender);

// Daemon mode: logs the start note, then installs the listener with `on_shutdown_signal`.
base::Status start_daemon_mode(service_runner::InterruptSender sender);

// The closures, one per mode, run on the listener thread for every SIGINT.
void on_ctrl_c();
void on_shutdown_signal();

}  // namespace platform
