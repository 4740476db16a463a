// The service's one shared state. Start-up builds it once; every long-running task and every
// connection task holds a shared reference to it.
//
// Every field but `portal` sits behind its own asynchronous lock (waiters served in arrival
// order); `portal` keeps its HTTP client and its three credentials behind locks of their own.
//
// Lock order: where a task holds `session_users` and `ui_sessions` at once, it takes
// `session_users` first. `database` is held for the whole of one database operation, so all
// database work is serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/closable_queue.h"
#include "base/error.h"
#include "base/ipc_client.h"
#include "base/ipc_session.h"
#include "pellis/template.pb.h"
#include "base/async_lock.h"
#include "logger/logger.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "service/db.h"
#include "service/portal_client.h"

namespace notification_app {

namespace asio = boost::asio;

// Every bounded frame queue of the service (user-interface connections in and out, the agent
// connection out) holds this many frames.
inline constexpr std::size_t QUEUE_CAPACITY = 100;

// What one frame costs a queue: its bytes on the wire (the 5 header bytes and the payload).
struct FrameBytes {
  std::size_t operator()(const ipc_client::IpcMessage& frame) const noexcept {
    return frame.payload.size() + 5;
  }
};

// And at most this many bytes: room for four frames of the largest size a reader accepts
// (16,777,232 bytes). A hundred frames of that size would be 400 MiB held for one connection.
inline constexpr std::size_t QUEUE_BYTES = 4 * (std::size_t{ipc_client::MAX_MESSAGE_SIZE} + 4);

// The outgoing frame queue of one connection; a writer task drains it. Closing it (the
// connection ended) ends every wait for room in it at once.
using FrameQueue = base::ClosableQueue<ipc_client::IpcMessage, FrameBytes>;
using FrameQueueRef = std::shared_ptr<FrameQueue>;

// A new bounded outgoing queue of QUEUE_CAPACITY frames and QUEUE_BYTES bytes.
FrameQueueRef make_frame_queue(const asio::any_io_executor& ex);

// One user-interface connection as the shared state knows it.
struct UiSession {
  FrameQueueRef sender;
  std::uint32_t session_id = 0;
  // Ends the connection (from any thread); a sender calls it when the connection's outgoing
  // queue stays full. Empty: closing `sender` is all there is to end.
  std::function<void()> stop;
  // What the connection has read ahead of its handler (diagnostics; empty when unknown).
  std::function<ipc_client::ReadAhead()> read_ahead;
  // Whether the connection takes answers: set once its own requests are handled, so that what a
  // connection that has ended still carries out answers nobody else. Empty: always.
  std::shared_ptr<std::atomic<bool>> answering;
  // The records of the connection's user: what the service writes on its behalf elsewhere (the
  // agent's answer to its chart request) counts against them. Empty: none.
  std::shared_ptr<logger::RecordScope> records;
};

using DatabaseRef = std::shared_ptr<svc::AsyncLock<db::Database>>;

// The agent's queue that holds a chart-history request of the desktop program not yet written to
// the agent, if any. The program has at most one waiting there (the rest are answered empty at
// once), so its requests cannot fill the queue that the service's own frames to the agent share,
// however fast it asks and however long the agent's session is busy. The slot frees itself when
// the request is written, or with the queue when its session ends.
class ChartRequestSlot {
 public:
  // Takes the slot for a request about to be queued on `queue`; false while one waits there.
  bool take(const FrameQueueRef& queue);
  // The request waiting in `queue` was written, or was not queued after all.
  void release(const FrameQueue* queue);

 private:
  std::mutex mutex_;
  std::weak_ptr<FrameQueue> queue_;
};

class NotificationApp {
 public:
  // Takes the shared database lock and portal client; every other field starts empty.
  NotificationApp(const asio::any_io_executor& ex, DatabaseRef database,
                  portal_client::PortalClientRef portal);
  NotificationApp(const NotificationApp&) = delete;
  NotificationApp& operator=(const NotificationApp&) = delete;

  DatabaseRef database;
  portal_client::PortalClientRef portal;
  svc::AsyncLock<std::map<std::uint32_t, UiSession>> ui_sessions;
  // Present while an agent session is connected.
  svc::AsyncLock<std::optional<FrameQueueRef>> vantor_sender;
  ChartRequestSlot chart_request;
  // Session id -> user id exactly as the agent sent it; never removed.
  svc::AsyncLock<std::map<std::uint32_t, std::string>> session_users;
  svc::AsyncLock<std::int32_t> features;
  svc::AsyncLock<pellis::Locale> current_locale;
  // Abort handle of the running exemption expiry monitor.
  svc::AsyncLock<std::optional<svc::TaskHandle>> expiry_monitor;
  // A copy of the shutdown broadcast's sender, from which a restarted monitor subscribes.
  svc::AsyncLock<std::optional<svc::ShutdownSender>> shutdown_sender;
  svc::AsyncLock<std::optional<svc::TaskHandle>> token_refresh_task;
  // Held by an assets fetch from writing the downloaded archive until its version is recorded,
  // so overlapping fetches unpack one after the other, each completely.
  svc::AsyncLock<bool> assets_update;
  // Held by a desktop connection from its turn to handle requests until every request it read
  // has been handled, also after it has ended: the next connection reads none before then.
  svc::AsyncLock<bool> ui_requests;
  // Held by a desktop exemption request from before it waits for the portal until it has been
  // posted and marked pending: one such post at a time, whoever asks.
  svc::AsyncLock<bool> exemption_post;

  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
};

using NotificationAppRef = std::shared_ptr<NotificationApp>;

// The display language as it stands now (taken under its lock and released at once).
asio::awaitable<pellis::Locale> read_current_locale(NotificationApp& app);

// Queues a credentials-refresh request (type 9, empty payload) on the agent's queue without
// waiting for room. Nothing on success, else why it failed: "no available capacity" or
// "channel closed".
std::optional<std::string_view> try_queue_refresh_request(FrameQueue& queue);

// How a bounded send ended. TooLarge: the frame would exceed what a reader accepts, and was not
// queued.
enum class Queued { Yes, Closed, Full, TooLarge };

// Why a send failed, for the log: "channel closed", "queue full" or "frame too large".
const char* queued_text(Queued q);

// Queues `frame` on a connection's queue: at once when there is room, else waiting at most
// `max_wait` for it. The caller must not hold `ui_sessions` (or any lock the connection's own
// task takes) while it waits, so take the queue out of the map first. A frame whose payload
// exceeds ipc_client::MAX_PAYLOAD_SIZE is never queued (TooLarge): the desktop program would
// refuse it and drop its connection, losing the frames behind it.
asio::awaitable<Queued> queue_frame_bounded(FrameQueue& queue, ipc_client::IpcMessage frame,
                                            std::chrono::milliseconds max_wait);

// Whether an error is an authorisation failure: by its code (an HTTP 401 or 403 reply carries
// Unauthenticated or PermissionDenied) when it has one; an error nobody classified (code
// Unknown, no HTTP status) by its outermost message naming one ("401", "403", "unauthorized",
// "forbidden", compared in lower case).
bool is_auth_failure(const base::Error& error);

// After a failed portal call: on an authorisation failure, drop the HTTP client and ask a
// connected agent for fresh credentials (without waiting for room in its queue).
asio::awaitable<void> handle_auth_failure(NotificationAppRef app, base::Error error);

}  // namespace notification_app

// ---- The agent's messages -------------------------------------------------------------------
// What the service does with the agent's messages: credentials (feature bits, the session's
// user, portal credentials, the configuration fetch, the token refresh), and the chart history
// and live measurements passed on to the desktop program.
namespace notification_app {

// Applies one credentials message. Every failure is logged and absorbed.
asio::awaitable<void> handle_portal_auth_info(NotificationAppRef app, pellis::vantor::PortalAuthInfo info);

// Passes the agent's chart history to the first desktop connection.
asio::awaitable<void> handle_analytics_response(NotificationAppRef app,
                                                pellis::vantor::GetAnalyticsDataResponse response);

// Sends the chart sample of one measurement snapshot to every desktop connection.
asio::awaitable<void> handle_analytics_measurement(
    NotificationAppRef app, pellis::vantor::AnalyticsMeasurementSnapshot snapshot);

// The chart sample of a snapshot: usages and Wi-Fi quality (0 when absent), and whether Wi-Fi
// and the internet are connected.
pellis::vantor::AnalyticsChartData chart_data_from_snapshot(
    const pellis::vantor::AnalyticsMeasurementSnapshot& snapshot);

}  // namespace notification_app
