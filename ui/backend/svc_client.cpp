/*
 * Keeps the desktop program linked to the service and carries messages both ways. connection_loop
 * calls connect_to_service, which publishes a fresh outgoing queue in ipc_sender and spawns
 * handle_connection; that handler clears the slot when it ends, and the loop's next poll sees this
 * and reconnects. Requests pass through send_request, which copies the queue pointer under
 * ipc_sender_mutex and then waits for room. Incoming messages reach dispatch, which picks a
 * handler by message type; the handler decodes the protobuf payload, fills in translated text
 * where needed and emits a page event through the shell.
 */
#include "ui/backend/svc_client.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ipc_session.h"
#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/vantor/analytics.pb.h"
#include "proto/decode.h"
#include "proto/names.h"
#include "base/async_lock.h"
#include "ui.pb.h"
#include "ui/backend/commands.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/page_events.h"
#include "ui/backend/platform/mac/focus_mode.h"
#include "ui/backend/process_util.h"
#include "ui/backend/shell_hooks.h"

namespace svc_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using ipc_client::IpcMessage;
using pellis::vantor::IpcMessageType;
using ServiceSession = ipc_client::Session<OutgoingQueue>;

constexpr std::string_view I18N_PREFIX = "i18n::";

std::string_view type_name(IpcMessageType type) { return proto::ipc_message_type_name(type); }

// Waits `RETRY_INTERVAL`; true when the shutdown broadcast came first.
asio::awaitable<bool> wait_or_shutdown(svc::ShutdownReceiver* shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor, RETRY_INTERVAL);
  // With no receiver the wait runs its full length and the result is false, so connection_loop
  // then gets no signal to return.
  if (shutdown == nullptr) {
    co_await timer.async_wait(asio::use_awaitable);
    co_return false;
  }
  // The || operator resumes with whichever operation succeeds first and cancels the other, so a
  // shutdown cuts the pause short and leaves no timer pending. The variant index is 0 for the
  // timer and 1 for the receiver.
  auto first = co_await (timer.async_wait(asio::use_awaitable) || shutdown->recv());
  co_return first.index() == 1;
}

// The lock protects the shared_ptr itself, which handle_connection resets from its own strand
// while the loop polls here. A true result may be outdated as soon as the lock is released.
bool has_sender(app::NotificationUI& state) {
  std::lock_guard lock(state.ipc_sender_mutex);
  return state.ipc_sender != nullptr;
}

// One incoming message becomes its page event.
asio::awaitable<void> dispatch_incoming(std::shared_ptr<app::NotificationUI> state,
                                        IpcMessage message) {
  QLOG_DEBUG("Received message type: {}", type_name(message.message_type));
  // An ordinary call with no suspension point: handling is complete when this coroutine ends, and
  // the reference stays valid because the coroutine owns the message.
  dispatch(*state, message);
  co_return;
}

// ---- incoming messages -------------------------------------------------------------------

base::Status emit(app::NotificationUI& state, std::string_view event,
                  const nlohmann::ordered_json& payload, std::string_view failure) {
  // Without a shell the caller's failure text is the whole error; with one, that text is added as
  // context to the shell's own error.
  if (!state.shell) return base::Error(std::string(failure));
  base::Status s = state.shell->emit(event, payload);
  if (!s) return std::move(s).error().context(std::string(failure));
  return {};
}

// Parses the payload as M and adds the failure text as context to a decoding error. The handlers
// call it inside ASSIGN_OR_RETURN, so an unreadable message leaves the handler before any state
// changes or event goes out.
template <class M>
base::Result<M> decode(const IpcMessage& message, std::string_view failure) {
  return proto::decode<M>(message.payload).context(std::string(failure));
}

base::Status on_analytics_history(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto response, decode<pellis::vantor::GetAnalyticsDataResponse>(
                                      message, "Failed to decode GetAnalyticsDataResponse"));
  QLOG_INFO("Received GetAnalyticsDataResponse with {} items", response.items_size());
  // items(0) needs at least one element, hence the test. An empty response skips only this record
  // and is still emitted, so the page gets its answer.
  if (response.items_size() > 0) {
    const auto& first = response.items(0);
    QLOG_INFO("First item: timestamp={}, cpu={}, mem={}, wifi={}, internet={}", first.timestamp(),
              first.cpu_usage(), first.memory_usage(), first.wifi_quality(),
              first.internet_connected());
  }
  // This response goes through repeated_payload with its items field named, while the other
  // handlers give their whole message to payload. TRY returns on failure, so the record below is
  // written only after a successful emit.
  TRY(emit(state, page_events::ANALYTICS_MEASUREMENTS_RESPONSE,
           page_events::repeated_payload(response, "items"),
           "Failed to emit analytics-measurements-response event"));
  QLOG_INFO("Emitted analytics-measurements-response event to frontend");
  return {};
}

// A live sample is forwarded without rewriting a field, unlike alerts and events, whose texts are
// translated first.
base::Status on_analytics_sample(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto sample, decode<pellis::vantor::AnalyticsChartData>(
                                    message, "Failed to decode AnalyticsChartData"));
  QLOG_DEBUG("Received real-time analytics chart data update");
  return emit(state, page_events::ANALYTICS_MEASUREMENT_UPDATE, page_events::payload(sample),
              "Failed to emit analytics-measurement-update event");
}

base::Status on_alert(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto alert,
                   decode<ui::AlertDisplayInfo>(message, "Failed to decode AlertDisplayInfo"));
  // The identifier comes from the message, so control characters are escaped: a line break in it
  // would otherwise split the log record.
  QLOG_INFO("Received alert: incident_id={}", text::escape_control(alert.incident_id()));
  // The fields are rewritten inside the decoded message because the same object becomes the
  // payload below. Resolving the icon path also takes the event name, the logo path does not.
  alert.set_message_title(translate_if_prefixed(state, alert.message_title()));
  alert.set_message_body(translate_if_prefixed(state, alert.message_body()));
  alert.set_logo_path(embedded_assets::resolve_asset_path(alert.logo_path()));
  alert.set_icon_path(embedded_assets::resolve_icon_path(alert.icon_path(), alert.event_name()));
  // Both conditions must hold: an alert without auto-dismiss is shown even in focus mode, and &&
  // then skips the focus query. A suppressed alert emits no page event; the tray icon update takes
  // its place. A failed update is logged rather than returned, so the handler still reports
  // success.
  if (alert.auto_dismiss_enabled() && mac::focus_mode::is_focus_mode_active()) {
    QLOG_INFO(
        "Focus mode is enabled and auto_dismiss is on - suppressing alert display for incident: {}",
        text::escape_control(alert.incident_id()));
    if (base::Status s = commands::update_tray_icon(state, true); !s) {
      QLOG_ERROR("Failed to update tray icon for suppressed alert: {}", s.error().message());
    }
    return {};
  }
  return emit(state, page_events::SHOW_ALERT, page_events::payload(alert),
              "Failed to emit show-alert event");
}

base::Status on_events(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto response,
                   decode<ui::GetEventsResponse>(message, "Failed to decode GetEventsResponse"));
  QLOG_DEBUG("Received GetEventsResponse with {} events", response.events_size());
  // Events are changed in place so that the emitted response carries the final texts. The status
  // text is derived from the numeric status and replaces what was received: status 3 gives the key
  // statuses.exemption_denied, which is then translated. Title and body change only when they
  // carry the prefix.
  for (ui::EventDisplayInfo& event : *response.mutable_events()) {
    event.set_exemption_status_text(
        app::translate(state, exemption_status_key(event.exemption_status())));
    event.set_message_title(translate_if_prefixed(state, event.message_title()));
    event.set_message_body(translate_if_prefixed(state, event.message_body()));
  }
  QLOG_DEBUG("Emitting events-response: success={}, has_more={}, incremental={}, event_count={}",
             response.success(), response.has_more(), response.incremental(),
             response.events_size());
  return emit(state, page_events::EVENTS_RESPONSE, page_events::payload(response),
              "Failed to emit events-response event");
}

// A refused deletion is passed to the page just like a successful one; the status returned here is
// an error only when decoding or emitting fails.
base::Status on_delete_result(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto response, decode<ui::DeleteIncidentsResponse>(
                                      message, "Failed to decode DeleteIncidentsResponse"));
  QLOG_DEBUG("Received DeleteIncidentsResponse: success={}", response.success());
  return emit(state, page_events::DELETE_INCIDENTS_RESPONSE, page_events::payload(response),
              "Failed to emit delete-incidents-response event");
}

base::Status on_exemption_result(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto response,
                   decode<ui::ExemptionResponse>(message, "Failed to decode ExemptionResponse"));
  QLOG_INFO("Received ExemptionResponse: success={}, incident_id={}, status={}",
            response.success(), text::escape_control(response.incident_id()),
            static_cast<int>(response.exemption_status()));
  // The error text is translated only for a failed request; on success the field goes out as
  // received. The status text below is set in both cases.
  if (!response.success()) {
    response.set_error_message(translate_if_prefixed(state, response.error_message()));
  }
  response.set_exemption_status_text(
      app::translate(state, exemption_status_key(response.exemption_status())));
  return emit(state, page_events::EXEMPTION_RESPONSE, page_events::payload(response),
              "Failed to emit exemption-response event");
}

base::Status on_agent_features(app::NotificationUI& state, const IpcMessage& message) {
  ASSIGN_OR_RETURN(auto info,
                   decode<ui::AgentFeatureInfo>(message, "Failed to decode AgentFeatureInfo"));
  QLOG_INFO("Received AgentFeatureInfo with features: {}", info.features());
  {
    // The inner block releases features_mutex before the event goes out, so other users of the
    // features do not wait for the shell.
    std::lock_guard lock(state.features_mutex);
    state.features = info.features();
  }
  // A failed emit returns here, with the new features already stored but the icon's visibility not
  // yet applied by this handler.
  TRY(emit(state, page_events::AGENT_FEATURE_INFO, page_events::payload(info),
           "Failed to emit agent-feature-info event"));
  const bool show = process_util::should_show_tray_icon(info.features());
  // The icon is looked up first because it may not exist. The result of the change is discarded,
  // so a failure to show or hide it does not count as a failure to handle the message.
  if (state.shell && state.shell->has_tray_icon(app::TRAY_ICON_ID)) {
    (void)state.shell->set_tray_visible(app::TRAY_ICON_ID, show);
  }
  return {};
}

}  // namespace

// ---- the link -----------------------------------------------------------------------------

asio::awaitable<void> connection_loop(std::shared_ptr<app::NotificationUI> state) {
  std::optional<svc::ShutdownReceiver> shutdown;
  if (state->shutdown_tx) shutdown.emplace(state->shutdown_tx->subscribe());
  // One receiver serves every wait of the loop. The optional lives in the coroutine frame and is
  // not reassigned, so the pointer stays valid throughout; it is null when the state has no
  // broadcast, which wait_or_shutdown accepts.
  svc::ShutdownReceiver* shutdown_ptr = shutdown ? &*shutdown : nullptr;
  std::uint32_t attempts = 0;
  for (;;) {
    base::Status connected = co_await connect_to_service(state);
    if (!connected) {
      ++attempts;
      // This warning appears for attempts 1, 300, 600 and so on. With a 2-second pause, 300
      // attempts take at least 600 seconds, so it repeats about every ten minutes while the
      // service is away.
      if (attempts == 1 || attempts % WARN_EVERY_ATTEMPTS == 0) {
        QLOG_WARN("Failed to connect to service (attempt {}): {}. Retrying every {} seconds...",
                  attempts, connected.error().message(), RETRY_INTERVAL.count());
      }
    } else {
      // Counting starts again after a success, so the first failed attempt after a loss is warned
      // about at once as attempt 1.
      attempts = 0;
      QLOG_INFO("Service client connected successfully");
      // The loop polls the slot instead of being notified, so a loss is noticed up to 2 seconds
      // late. The pause after it adds 2 more, so the next attempt starts roughly 2 to 4 seconds
      // after the handler ended.
      for (;;) {
        if (co_await wait_or_shutdown(shutdown_ptr)) {
          QLOG_INFO("Shutdown requested, exiting connection loop");
          co_return;
        }
        if (!has_sender(*state)) break;
      }
      QLOG_WARN("Connection to service lost, will attempt to reconnect in {} seconds...",
                RETRY_INTERVAL.count());
    }
    // The shutdown is also honoured during the pause before the next attempt.
    if (co_await wait_or_shutdown(shutdown_ptr)) {
      QLOG_INFO("Shutdown requested, exiting connection loop");
      co_return;
    }
  }
}

asio::awaitable<base::Status> connect_to_service(std::shared_ptr<app::NotificationUI> state) {
  const std::string path = paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  QLOG_INFO("Connecting to service at: {}", path);
  base::Result<ipc_client::IpcSocket> socket = co_await ipc_client::connect(path);
  if (!socket) {
    QLOG_ERROR("Failed to connect to service at {}: {}", path, socket.error().chain());
    co_return std::move(socket).error().context("Failed to connect to notification service");
  }
  QLOG_INFO("Connected to notification service");

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Each connection needs its own queue, since the previous one was closed with its session and
  // takes no more requests.
  auto outgoing = std::make_shared<OutgoingQueue>(ex);
  {
    // Publishing must come before the handler is spawned. The handler empties the slot as it ends,
    // so if the connection failed at once, a later publish would leave a closed queue in the slot
    // and connection_loop would take the link for alive.
    std::lock_guard lock(state->ipc_sender_mutex);
    state->ipc_sender = outgoing;
  }
  // The connection's reader and writer share its strand.
  asio::co_spawn(asio::make_strand(ex), handle_connection(std::move(*socket), state, outgoing),
                 asio::detached);

  const std::string locale = state->get_locale();
  QLOG_INFO("Sending locale to service: {}", locale);
  ui::SetLocaleRequest request;
  request.set_locale(locale);
  base::Status sent = co_await send_request(state, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST,
                                            request.SerializeAsString());
  // A locale request that could not be queued does not fail the attempt. The loop goes on to poll,
  // and finds the slot empty if the handler has already ended.
  if (!sent) QLOG_WARN("Failed to send locale to service on connect: {}", sent.error().message());
  co_return base::Status{};
}

asio::awaitable<void> handle_connection(ipc_client::IpcSocket socket,
                                        std::shared_ptr<app::NotificationUI> state,
                                        std::shared_ptr<OutgoingQueue> outgoing) {
  // connect_to_service spawns this coroutine on a fresh strand, so its executor is that strand and
  // the session inherits it. Spawned on a plain multi-threaded executor, the session would lose
  // that serialization.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Requests are written while incoming messages are dispatched: each side takes the next frame
  // of its own queue as soon as there is one.
  ServiceSession::Options options;
  options.order = ipc_client::SessionOrder::Overlapped;
  options.incoming_capacity = INCOMING_QUEUE_SIZE;
  // The lambda holds its own shared_ptr, which keeps the state alive for as long as the session
  // can call it.
  options.handle = [state](IpcMessage message) {
    return dispatch_incoming(state, std::move(message));
  };
  options.on_sent = [](const IpcMessage& message) {
    QLOG_DEBUG("Sent message type: {}", type_name(message.message_type));
  };
  // The session takes over the socket and this reference to the queue; ipc_sender keeps another
  // one until the reset below.
  auto session = std::make_shared<ServiceSession>(strand, std::move(socket), std::move(outgoing),
                                                  std::move(options));
  // Ending the session closes the queue: requests still queued are lost with the connection, and
  // requests waiting for room fail.
  const ipc_client::SessionOutcome ended = co_await session->run();
  // The endings differ only in what is logged: every case breaks out to the same cleanup.
  switch (ended.why) {
    case ipc_client::SessionEnd::QueueClosed:
      QLOG_INFO("Outgoing channel closed, shutting down connection handler");
      break;
    case ipc_client::SessionEnd::WriteFailed:
    case ipc_client::SessionEnd::WriteStuck:  // no write limit is set here
      QLOG_ERROR("Failed to send message to service: {}", ended.error.message());
      break;
    case ipc_client::SessionEnd::PeerEnded:
      QLOG_DEBUG("Read channel closed, connection terminated");
      break;
    case ipc_client::SessionEnd::Stopped:
      break;
  }
  {
    // Emptying the slot is the signal connection_loop waits for before it reconnects, so each
    // ending has to reach this. A sender that copied the pointer earlier still holds the queue,
    // but it is closed by now, so its send fails instead of waiting.
    std::lock_guard lock(state->ipc_sender_mutex);
    state->ipc_sender.reset();
  }
  QLOG_INFO("Connection handler terminated");
}

asio::awaitable<base::Status> send_request(std::shared_ptr<app::NotificationUI> state,
                                           IpcMessageType type, std::string payload) {
  // The pointer is copied out so that the mutex is free before the coroutine suspends. send can
  // wait for room, and a lock held through that wait would block has_sender and the handler's
  // cleanup. The copy also keeps the queue alive if the slot is emptied meanwhile.
  std::shared_ptr<OutgoingQueue> sender;
  {
    std::lock_guard lock(state->ipc_sender_mutex);
    sender = state->ipc_sender;
  }
  if (!sender) co_return base::Error("IPC sender not connected");
  IpcMessage message{type, std::move(payload)};  // a named local: see ipc_client.h on g++ 12
  const bool queued = co_await sender->send(std::move(message));
  // The payload was moved into the message, so a failed request cannot be repeated from here; the
  // caller has to build it again.
  if (!queued) co_return base::Error(fmt::format("Failed to send {} to channel", type_name(type)));
  QLOG_DEBUG("Queued {} to service", type_name(type));
  co_return base::Status{};
}

asio::awaitable<base::Status> send_delete_incidents(std::shared_ptr<app::NotificationUI> state,
                                                    std::string incident_id, bool delete_all) {
  // One message type serves both kinds of deletion: delete_incident passes an identifier with the
  // flag false, delete_all_incidents sets the flag. The outcome arrives later as a
  // DeleteIncidentsResponse, handled by on_delete_result.
  ui::DeleteIncidentsRequest request;
  request.set_incident_id(std::move(incident_id));
  request.set_delete_all(delete_all);
  co_return co_await send_request(std::move(state),
                                  pellis::vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST,
                                  request.SerializeAsString());
}

asio::awaitable<base::Status> request_events(std::shared_ptr<app::NotificationUI> state,
                                             std::optional<std::int64_t> min,
                                             std::optional<std::int64_t> max) {
  // Each bound falls back on its own: with only min = 500 the request spans 500 to
  // 9223372036854775807. A negative lower bound has to be passed explicitly, and the two values
  // are sent as given, without comparing them.
  const std::int64_t lower = min.value_or(0);
  const std::int64_t upper = max.value_or(std::numeric_limits<std::int64_t>::max());
  QLOG_DEBUG("Requesting events: min_timestamp={}, max_timestamp={}", lower, upper);
  ui::GetEventsRequest request;
  request.set_min_timestamp(lower);
  request.set_max_timestamp(upper);
  co_return co_await send_request(std::move(state),
                                  pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST,
                                  request.SerializeAsString());
}

asio::awaitable<base::Status> delete_incident(std::shared_ptr<app::NotificationUI> state,
                                              std::string incident_id) {
  // Logging has to come before the call below, which moves incident_id away.
  QLOG_INFO("Deleting incident: {}", text::escape_control(incident_id));
  co_return co_await send_delete_incidents(std::move(state), std::move(incident_id), false);
}

asio::awaitable<base::Status> delete_all_incidents(std::shared_ptr<app::NotificationUI> state) {
  QLOG_INFO("Deleting all incidents");
  co_return co_await send_delete_incidents(std::move(state), std::string(), true);
}

asio::awaitable<base::Status> request_exemption(std::shared_ptr<app::NotificationUI> state,
                                                std::string incident_id, std::int32_t product_type,
                                                std::string justification) {
  // Only the length of the justification is logged, in bytes, so its text stays out of the log.
  // Both strings are moved into the request afterwards, so the record must come first.
  QLOG_INFO("Requesting exemption for incident: {} with justification length: {}",
            text::escape_control(incident_id), justification.size());
  ui::ExemptionRequest request;
  request.set_incident_id(std::move(incident_id));
  request.set_product_type(product_type);
  request.set_justification(std::move(justification));
  co_return co_await send_request(std::move(state),
                                  pellis::vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST,
                                  request.SerializeAsString());
}

asio::awaitable<base::Status> request_analytics_data(std::shared_ptr<app::NotificationUI> state) {
  QLOG_INFO("Requesting analytics data from service");
  pellis::vantor::GetAnalyticsDataRequest request;
  base::Status sent = co_await send_request(
      std::move(state), pellis::vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST,
      request.SerializeAsString());
  // At this point the request is only in the queue. The data comes back as a separate
  // GetAnalyticsDataResponse, which dispatch hands to on_analytics_history.
  if (sent) QLOG_INFO("Analytics data request sent to service");
  co_return sent;
}

// ---- page events --------------------------------------------------------------------------

void dispatch(app::NotificationUI& state, const IpcMessage& message) {
  // One row of the dispatch table. The failure text is an fmt format string whose single {}
  // receives the error message.
  struct Handler {
    IpcMessageType type;
    base::Status (*handle)(app::NotificationUI&, const IpcMessage&);
    std::string_view failure;
  };
  // Supporting another message type takes a handler with this signature and one row here. A type
  // should have one row only, because the scan stops at the first match.
  static constexpr Handler HANDLERS[] = {
      {pellis::vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, on_analytics_history,
       "Failed to handle GetAnalyticsDataResponse: {}"},
      {pellis::vantor::IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA, on_analytics_sample,
       "Failed to handle AnalyticsChartData: {}"},
      {pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, on_alert,
       "Failed to handle AlertDisplayInfo: {}"},
      {pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, on_events,
       "Failed to handle GetEventsResponse: {}"},
      {pellis::vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, on_delete_result,
       "Failed to handle DeleteIncidentsResponse: {}"},
      {pellis::vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, on_exemption_result,
       "Failed to handle ExemptionResponse: {}"},
      {pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, on_agent_features,
       "Failed to handle AgentFeatureInfo: {}"},
  };
  for (const Handler& h : HANDLERS) {
    if (h.type != message.message_type) continue;
    if (base::Status s = h.handle(state, message); !s) {
      // The format string comes from the table at run time, so fmt cannot check it while
      // compiling; fmt::runtime states that, and each row must keep a placeholder that fits the
      // one argument.
      QLOG_ERROR(fmt::runtime(h.failure), s.error().message());
    }
    // A message whose handler failed still counts as handled, so the record after the loop is
    // reached only by types without a row.
    return;
  }
  QLOG_DEBUG("Unhandled message type: {}", type_name(message.message_type));
}

std::string translate_if_prefixed(app::NotificationUI& state, std::string_view text) {
  // substr clamps its length, so a text shorter than the prefix simply compares unequal. The
  // prefix has 6 characters: "i18n::alert.title" gives the key "alert.title".
  if (text.substr(0, I18N_PREFIX.size()) != I18N_PREFIX) return std::string(text);
  return app::translate(state, text.substr(I18N_PREFIX.size()));
}

// The result points to string literals, so it stays valid without an owner. The default case gives
// callers a key to translate for every number: 2 yields statuses.exemption_approved, 7 yields
// statuses.exemption_unspecified.
std::string_view exemption_status_key(int status) {
  switch (status) {
    case 1: return "statuses.exemption_pending";
    case 2: return "statuses.exemption_approved";
    case 3: return "statuses.exemption_denied";
    case 4: return "statuses.exemption_expired";
    case 5: return "statuses.exemption_auto_granted";
    default: return "statuses.exemption_unspecified";
  }
}

}  // namespace svc_client
