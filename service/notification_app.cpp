/*
 * Applies the agent's messages to the shared state and passes results on to the desktop
 * connections. A credentials message runs through feature bits, session user, HTTP client,
 * configuration fetch and token refresh, in that order; an authorisation failure in the fetch
 * queues a refresh request back to the agent. Chart data takes another path: the session or queue
 * is copied out of `ui_sessions` under its lock, and the frame is queued after the lock is
 * released. The waits for room are bounded, so a desktop program that stops reading delays a
 * handler only for a while.
 */
#include "service/notification_app.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "proto/names.h"
#include "service/config.h"
#include "service/portal_client.h"
#include "service/token_refresh.h"
#include "service/ui_client.h"
#include "ui.pb.h"

namespace notification_app {

// Both limits apply at once: 100 frames with 1,000 payload bytes cost 100,500 bytes and reach the
// frame count first, while the largest frames reach the 67,108,928 bytes first.
FrameQueueRef make_frame_queue(const asio::any_io_executor& ex) {
  return std::make_shared<FrameQueue>(ex, QUEUE_CAPACITY, QUEUE_BYTES);
}

NotificationApp::NotificationApp(const asio::any_io_executor& ex, DatabaseRef database_ref,
                                 portal_client::PortalClientRef portal_ref)
    : database(std::move(database_ref)),
      portal(std::move(portal_ref)),
      ui_sessions(ex),
      vantor_sender(ex),
      session_users(ex),
      features(ex, 0),
      current_locale(ex, pellis::LOCALE_EN_US),
      expiry_monitor(ex),
      shutdown_sender(ex),
      token_refresh_task(ex),
      assets_update(ex, false),
      ui_requests(ex, false),
      exemption_post(ex, false),
      executor_(ex) {}

// An expired weak pointer locks to null, so a slot whose queue is gone counts as free. A request
// for a different queue also takes the slot over, even while the old queue still exists.
bool ChartRequestSlot::take(const FrameQueueRef& queue) {
  std::lock_guard hold(mutex_);
  if (queue_.lock() == queue) return false;
  queue_ = queue;
  return true;
}

// Compares the queue first, so a late release from an ended session leaves alone a slot that a
// newer session's queue has taken since.
void ChartRequestSlot::release(const FrameQueue* queue) {
  std::lock_guard hold(mutex_);
  if (queue_.lock().get() == queue) queue_.reset();
}

// Returns a copy, which may be out of date as soon as the lock is released. The caller keeps `app`
// alive until the await ends, since only a reference is held here.
asio::awaitable<pellis::Locale> read_current_locale(NotificationApp& app) {
  auto current = co_await app.current_locale.lock();
  co_return *current;
}

std::optional<std::string_view> try_queue_refresh_request(FrameQueue& queue) {
  ipc_client::IpcMessage request;
  request.message_type = pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST;
  if (queue.try_send(std::move(request))) return std::nullopt;
  // The state is read after the failed send, so a full queue that closes in between is reported as
  // closed. The returned views point at literals and stay valid.
  return queue.is_open() ? "no available capacity" : "channel closed";
}

// Only meant for failures: `Yes` shares the "queue full" text, so callers test for `Yes` before
// asking.
const char* queued_text(Queued q) {
  switch (q) {
    case Queued::Closed:
      return "channel closed";
    case Queued::TooLarge:
      return "frame too large";
    case Queued::Yes:
    case Queued::Full:
      break;
  }
  return "queue full";
}

asio::awaitable<Queued> queue_frame_bounded(FrameQueue& queue, ipc_client::IpcMessage frame,
                                            std::chrono::milliseconds max_wait) {
  // Checked before the queue is touched, so an oversized frame gives TooLarge even on a closed
  // queue. A payload of exactly the maximum size still passes.
  if (frame.payload.size() > ipc_client::MAX_PAYLOAD_SIZE) co_return Queued::TooLarge;
  // Named values, not temporaries, across the co_await (g++ 12).
  const std::chrono::steady_clock::duration wait = max_wait;
  const base::QueueSend sent = co_await queue.send_within(std::move(frame), wait);
  switch (sent) {
    case base::QueueSend::Queued:
      co_return Queued::Yes;
    case base::QueueSend::Closed:
      co_return Queued::Closed;
    case base::QueueSend::Full:
      break;
  }
  co_return Queued::Full;
}

bool is_auth_failure(const base::Error& error) {
  // The reply's own status decides wherever there was one: a URL, a body or a transport error
  // that happens to hold "401" or "forbidden" is no authorisation failure.
  if (error.code() == base::Code::Unauthenticated || error.code() == base::Code::PermissionDenied) {
    return true;
  }
  // The text search is left to errors that nothing has classified. A reply with status 500 and
  // "forbidden" in its message stops here with false.
  if (error.http_status() != 0 || error.code() != base::Code::Unknown) return false;
  const std::string lowered = text::ascii_lower(error.message());
  for (const char* marker : {"401", "unauthorized", "403", "forbidden"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The client is dropped before the agent is asked: update_credentials skips its work only while a
// client is installed, so even an answer with the same tokens leads to a new client.
asio::awaitable<void> handle_auth_failure(NotificationAppRef app, base::Error error) {
  if (!is_auth_failure(error)) co_return;
  co_await portal_client::clear_http_client(app->portal);

  auto sender = co_await app->vantor_sender.lock();
  if (sender->has_value()) {
    // The three stars go from the lock guard to the optional, to the shared pointer, to the queue.
    // A returned value is the reason for failure; an empty one means the request was queued. The
    // lock stays held, which is short because the send does not wait.
    if (auto failed = try_queue_refresh_request(***sender)) {
      QLOG_ERROR("Failed to send RefreshAuthInfoRequest to VANTOR: {}", *failed);
    } else {
      QLOG_INFO("Sent RefreshAuthInfoRequest to VANTOR to refresh JWT");
    }
  } else {
    QLOG_WARN("Cannot send RefreshAuthInfoRequest - VANTOR not connected");
  }
}

}  // namespace notification_app

// ---- What the service does with the agent's messages ----------------------------------------
namespace notification_app {

namespace {

using pellis::vantor::IpcMessageType;

// The features as an optional AgentFeature: Some(name) for a single known value, None else.
std::string feature_text(std::int32_t features) {
  // Affects the log text alone: a value such as 3 or -1 reads "None" here but is still stored and
  // broadcast as received.
  if (features < 0 || features > 2) return "None";
  return fmt::format("Some({})", proto::agent_feature_name(features));
}

// The payload is the serialised message by itself; the 5 header bytes that FrameBytes counts are
// not part of it.
ipc_client::IpcMessage frame_of(IpcMessageType type, const google::protobuf::Message& message) {
  ipc_client::IpcMessage frame;
  frame.message_type = type;
  frame.payload = message.SerializeAsString();
  return frame;
}

}  // namespace

asio::awaitable<void> handle_portal_auth_info(NotificationAppRef app,
                                              pellis::vantor::PortalAuthInfo info) {
  {
    // The inner block releases the lock before the broadcast, which may have to wait on
    // connections.
    auto features = co_await app->features.lock();
    *features = info.features();
    QLOG_INFO("Stored features: {}", feature_text(info.features()));
  }
  ui::AgentFeatureInfo feature_info;
  feature_info.set_features(info.features());
  co_await ui_client::broadcast(app, pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO,
                                feature_info);

  std::optional<std::string> address;
  // An empty address is passed on as absent, which makes update_credentials reuse the stored one
  // instead of refusing an empty URL.
  if (!info.pellis_portal().empty()) address = info.pellis_portal();

  bool user_changed = true;
  {
    auto users = co_await app->session_users.lock();
    // The first message of a session inserts its user and leaves `user_changed` true. A repeat
    // with the same user sets it to false, and one with another user sets it to true; the
    // comparison has to come before the overwrite.
    auto [entry, inserted] = users->try_emplace(info.session_id(), info.user_id());
    if (!inserted) {
      user_changed = entry->second != info.user_id();
      entry->second = info.user_id();
    }
  }

  // The new client and the fetch with it go ahead of desktop requests waiting for the portal.
  std::optional<svc::PriorityGate::Pass> pass(app->portal->service_calls.enter());
  base::Result<bool> rebuilt = co_await portal_client::update_credentials(
      app->portal, std::move(address), info.access_token(), info.agent_identity_token());
  // There are three outcomes: an error ends in the log without a fetch, false with the same user
  // skips the fetch, and everything else fetches. A new user alone is enough, even though the
  // client was kept.
  if (!rebuilt) {
    QLOG_ERROR("Failed to update HTTP client: {}", rebuilt.error().message());
  } else if (!*rebuilt && !user_changed) {
    QLOG_DEBUG("PortalAuthInfo unchanged, skipping config fetch");
  } else {
    QLOG_INFO("Auth token and user_id updated successfully (session {})", info.session_id());
    QLOG_INFO("Triggering config fetch with new auth token");
    base::Status fetched = co_await config::fetch_and_store(app);
    if (!fetched) {
      QLOG_ERROR("Failed to fetch config after auth token update: {}", fetched.error().message());
      // The error is moved away here, so its message has to be logged first.
      co_await handle_auth_failure(app, std::move(fetched).error());
    } else {
      QLOG_INFO("Successfully fetched and stored PELLIS config after auth token update");
    }
  }
  // Given up before the refresh is scheduled, so waiting desktop requests are held back only for
  // the client update, the fetch and its failure handling.
  pass.reset();

  // Reached after a failed or skipped update as well: the refresh depends only on the message
  // carrying a token.
  if (!info.access_token().empty()) {
    co_await token_refresh::schedule_refresh(app, info.access_token());
  }
}

asio::awaitable<void> handle_analytics_response(NotificationAppRef app,
                                                pellis::vantor::GetAnalyticsDataResponse response) {
  QLOG_INFO("Processing historical analytics response with {} items", response.items_size());
  // The connection is taken out of the map and the lock released before queueing: a desktop
  // program that stops reading must not hold up the agent session and, through the map, every
  // other delivery. Its queue still full after FULL_QUEUE_WAIT ends its connection, as every
  // other send to it does, so later answers find it closed instead of each waiting in turn.
  std::optional<UiSession> session;
  {
    auto sessions = co_await app->ui_sessions.lock();
    if (sessions->empty()) {
      QLOG_DEBUG("No UI connected, historical analytics data not sent");
      co_return;
    }
    // The map is ordered by session id, so the lowest id gets the answer: with sessions 4 and 7
    // connected, it is 4. The copy shares the queue and keeps it alive after the lock is gone.
    session = sessions->begin()->second;
  }
  const Queued q = co_await ui_client::queue_to_session(
      *session, pellis::vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, response);
  if (q == Queued::Yes) {
    QLOG_INFO("Sent historical analytics data to UI session {}", session->session_id);
  } else {
    QLOG_ERROR("Failed to send historical analytics to UI session {}: {}", session->session_id,
               queued_text(q));
  }
}

asio::awaitable<void> handle_analytics_measurement(
    NotificationAppRef app, pellis::vantor::AnalyticsMeasurementSnapshot snapshot) {
  QLOG_DEBUG("Processing analytics measurement");
  const pellis::vantor::AnalyticsChartData sample = chart_data_from_snapshot(snapshot);
  // The shared pointers keep each queue valid if its connection leaves the map during the loop; a
  // send to a closed queue then just reports Closed.
  std::vector<std::pair<std::uint32_t, FrameQueueRef>> targets;
  {
    auto sessions = co_await app->ui_sessions.lock();
    for (const auto& [session_id, session] : *sessions) targets.emplace_back(session_id, session.sender);
  }
  // A live sample is not waited for: the next one follows shortly, and a connection whose queue
  // is full is not reading.
  for (auto& [session_id, queue] : targets) {
    // The frame is moved into the queue, so each connection gets one serialised anew. A failure is
    // logged and the loop goes on to the next connection.
    Queued q = co_await queue_frame_bounded(
        *queue, frame_of(pellis::vantor::IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA, sample),
        std::chrono::milliseconds(0));
    if (q != Queued::Yes) {
      QLOG_ERROR("Failed to send analytics measurement to UI session {}: {}", session_id, queued_text(q));
    }
  }
  QLOG_DEBUG("Analytics measurement forwarded to UI");
}

pellis::vantor::AnalyticsChartData chart_data_from_snapshot(
    const pellis::vantor::AnalyticsMeasurementSnapshot& snapshot) {
  pellis::vantor::AnalyticsChartData data;
  data.set_timestamp(snapshot.timestamp());
  // An absent measurement reads as its default instance, whose values are 0.
  data.set_cpu_usage(snapshot.cpu_usage_measurement().usage());
  data.set_memory_usage(snapshot.memory_usage_measurement().usage());
  data.set_disk_usage(snapshot.disk_usage_measurement().usage());
  data.set_wifi_quality(snapshot.wifi_quality_measurement().quality());
  // Only the CONNECTED state gives true; any other state reads as not connected.
  data.set_wifi_connected(snapshot.wifi_connection_state() ==
                          pellis::vantor::CONNECTION_STATE_CONNECTED);
  data.set_internet_connected(snapshot.internet_connection_state() ==
                              pellis::vantor::CONNECTION_STATE_CONNECTED);
  return data;
}

}  // namespace notification_app
