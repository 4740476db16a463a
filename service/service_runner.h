// The life of the service between the command line and the exit status: the runtime (4 worker
// threads and a blocking pool, every thread named "quenlow-svc"), the ordered start of the
// components and background tasks, the wait for the interrupt, and the ordered shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/async_lock.h"
#include "service/notification_app.h"
#include "service/portal_client.h"

namespace service_runner {

namespace asio = boost::asio;

inline constexpr std::size_t WORKER_THREADS = 4;
// Blocking work: the interrupt wait (one thread for the service's whole life), portal transfers
// (one at a time) and the database's open and close.
inline constexpr std::size_t BLOCKING_THREADS = 8;
inline constexpr const char* THREAD_NAME = "quenlow-svc";
inline constexpr std::chrono::seconds SHUTDOWN_TIMEOUT{5};

// The interrupt channel: an unbounded in-process channel of empty messages with one sender
// (the interrupt listener) and one receiver (the runner, which consumes one message).
class InterruptSender;
class InterruptReceiver;
std::pair<InterruptSender, InterruptReceiver> interrupt_channel();

namespace detail {
struct InterruptState {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

class InterruptSender {
 public:
  InterruptSender(InterruptSender&&) noexcept = default;
  InterruptSender& operator=(InterruptSender&&) noexcept = default;
  InterruptSender(const InterruptSender&) = delete;
  InterruptSender& operator=(const InterruptSender&) = delete;
  ~InterruptSender();
  // Queues one message; false when the receiver is gone.
  bool send() const;

 private:
  friend std::pair<InterruptSender, InterruptReceiver> interrupt_channel();
  explicit InterruptSender(std::shared_ptr<detail::InterruptState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::InterruptState> state_;
};

class InterruptReceiver {
 public:
  InterruptReceiver(InterruptReceiver&&) noexcept = default;
  InterruptReceiver& operator=(InterruptReceiver&&) noexcept = default;
  InterruptReceiver(const InterruptReceiver&) = delete;
  InterruptReceiver& operator=(const InterruptReceiver&) = delete;
  ~InterruptReceiver();
  // Blocks until one message arrives; an error when the sender is gone and nothing is queued.
  base::Status recv();

 private:
  friend std::pair<InterruptSender, InterruptReceiver> interrupt_channel();
  explicit InterruptReceiver(std::shared_ptr<detail::InterruptState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::InterruptState> state_;
};

// What start-up hands to shutdown.
struct ServiceComponents {
  // The background tasks' join handles, in start order.
  std::vector<svc::TaskHandle> task_handles;
  portal_client::PortalClientRef portal;
  notification_app::DatabaseRef database;
  std::optional<svc::ShutdownSender> shutdown_sender;
};

// The blocking pool of the running service (valid while `run` runs).
asio::any_io_executor blocking_executor();

// Builds the runtime, drives `run_async` on it, shuts the runtime down (waiting at most
// SHUTDOWN_TIMEOUT for blocking threads) and returns run_async's result. `database_path`
// absent: the default Data/pellis.db in the system product folder.
base::Status run(InterruptReceiver interrupt,
                 std::optional<std::filesystem::path> database_path = std::nullopt);

// The top-level task: start-up, the wait for the interrupt, cleanup.
asio::awaitable<base::Status> run_async(InterruptReceiver interrupt,
                                        std::optional<std::filesystem::path> database_path);

// Every step that can fail comes before the first task is started.
asio::awaitable<base::Result<ServiceComponents>> init_components(
    std::optional<std::filesystem::path> database_path);

// Blocks (on a blocking-pool thread) until the interrupt arrives.
void wait_for_shutdown(InterruptReceiver interrupt);

// The ordered shutdown: broadcast, await the tasks in start order, close the database, drop
// the portal client. Never fails.
asio::awaitable<void> cleanup(ServiceComponents components);

}  // namespace service_runner
