#include "service/ui_client.h"

#include <sys/socket.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/accept_loop.h"
#include "base/ipc_session.h"
#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "proto/names.h"
#include "service/db.h"
#include "ui.pb.h"

namespace ui_client {

// ---- Server and connections ----------------------------------------------------------------

namespace {

using ipc_client::IpcSocket;
using notification_app::FrameQueueRef;
using UiSessionLink = ipc_client::Session<notification_app::FrameQueue>;

// Every connection is this session: one desktop program at a time.
constexpr std::uint32_t SESSION_ID = 0;

svc::LiveCount& connection_count() {
  static svc::LiveCount count;
  return count;
}

// The socket stays world-writable so the user's desktop program can connect; who may use it is
// decided here, per peer, before anything is registered or sent.
base::Status check_peer(IpcSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer,
                   &size) != 0) {
    const int error = errno;
    QLOG_WARN("Refusing UI connection: peer credentials unavailable: {}", std::strerror(error));
    return base::Error(base::Code::PermissionDenied, "peer credentials unavailable");
  }
  const PeerDecision decision = decide_peer(peer.uid, logind_seat_queries());
  if (decision.allowed) return {};
  QLOG_WARN("Refusing UI connection from uid {} (pid {}): {}", peer.uid, peer.pid, decision.rule);
  return base::Error(base::Code::PermissionDenied, decision.rule);
}

// One request of the connection; a failed one is logged and the connection goes on.
asio::awaitable<void> handle_request(MessageHandler handler, NotificationAppRef app,
                                     ipc_client::IpcMessage message) {
  base::Status handled = co_await handler(app, SESSION_ID, std::move(message));
  if (!handled) {
    QLOG_ERROR("Error processing UI message from session {}: {}", SESSION_ID,
               handled.error().message());
  }
}

// A connection while it is registered: requests are handled one at a time, and frames queued for
// the desktop program are written meanwhile (a request waiting for the portal holds back no
// notice).
asio::awaitable<base::Status> run_connection(std::shared_ptr<UiSessionLink> link,
                                             NotificationAppRef app) {
  QLOG_INFO("UI connection from session {}", SESSION_ID);
  QLOG_DEBUG("UI client connection established for session {}", SESSION_ID);
  const FrameQueueRef outgoing = link->outgoing();
  {
    auto sessions = co_await app->ui_sessions.lock();
    if (sessions->contains(SESSION_ID)) {
      QLOG_WARN("Rejecting UI connection: session {} already has a connection", SESSION_ID);
      co_return base::Error(base::Code::AlreadyExists,
                            fmt::format("UI already connected for session {}", SESSION_ID));
    }
    std::weak_ptr<UiSessionLink> weak = link;
    notification_app::UiSession entry;
    entry.sender = outgoing;
    entry.session_id = SESSION_ID;
    entry.stop = [weak] {
      if (auto self = weak.lock()) self->stop();
    };
    sessions->emplace(SESSION_ID, std::move(entry));
  }
  QLOG_INFO("Registered UI connection for session {}", SESSION_ID);

  std::int32_t features = 0;
  {
    auto g = co_await app->features.lock();
    features = *g;
  }
  QLOG_INFO("Sending AgentFeatureInfo to session {} (features: {})", SESSION_ID, features);
  ui::AgentFeatureInfo info;
  info.set_features(features);
  (void)co_await send_to_session(app, SESSION_ID,
                                 pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, info);

  // A fault escaping the handler ends the connection too, and its session is given up like any
  // other: otherwise session 0 would stay taken and every later desktop program refused until a
  // restart.
  std::exception_ptr fault;
  try {
    ipc_client::SessionOutcome ended = co_await link->run();
    if (ended.why == ipc_client::SessionEnd::WriteFailed) {
      QLOG_ERROR("Failed to send message to UI session {}: {}", SESSION_ID,
                 ended.error.message());
    }
    QLOG_DEBUG("Read channel closed for session {}", SESSION_ID);
  } catch (...) {
    fault = std::current_exception();
  }

  {
    auto sessions = co_await app->ui_sessions.lock();
    auto it = sessions->find(SESSION_ID);
    if (it != sessions->end() && it->second.sender == outgoing) sessions->erase(it);
  }
  QLOG_INFO("Unregistered UI connection for session {}", SESSION_ID);
  QLOG_DEBUG("UI client disconnected (session {})", SESSION_ID);
  if (fault) std::rethrow_exception(fault);  // logged by the task's completion
  co_return base::Status{};
}

void log_task_failure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    QLOG_ERROR("UI connection task failed: {}", e.what());
  } catch (...) {
    QLOG_ERROR("UI connection task failed");
  }
}

}  // namespace

SeatQueries logind_seat_queries() {
  SeatQueries queries;
  // logind keeps a folder per seat under /run/systemd/seats while it runs.
  queries.logind_running = [] { return ::access("/run/systemd/seats/", F_OK) == 0; };
  queries.active_seats = [](std::uint32_t uid) {
    return sd_uid_get_seats(static_cast<uid_t>(uid), /*require_active=*/1, nullptr);
  };
  return queries;
}

PeerDecision decide_peer(std::uint32_t uid, const SeatQueries& queries) {
  if (uid == 0) return {true, "root"};
  if (!queries.logind_running()) {
    return {false, "systemd-logind is not running, so only root may connect"};
  }
  // "Active" alone is not enough: logind calls a session without a seat (an SSH login) active
  // too, and such a user must not take the desktop program's place.
  const int seats = queries.active_seats(uid);
  if (seats > 0) return {true, "active session on a seat"};
  if (seats < 0) {
    return {false, fmt::format("no active session on a seat (logind error {})", -seats)};
  }
  return {false, "no active session on a seat"};
}

const svc::LiveCount& live_connections() { return connection_count(); }

asio::awaitable<void> handle_connection(IpcSocket stream, NotificationAppRef app) {
  MessageHandler handler(&handle_message);
  co_await handle_connection(std::move(stream), std::move(app), std::move(handler));
}

asio::awaitable<void> handle_connection(IpcSocket stream, NotificationAppRef app,
                                        MessageHandler handler) {
  svc::LiveCount::Token live = connection_count().enter();
  if (!check_peer(stream)) co_return;  // closed without a frame
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  UiSessionLink::Options options;
  options.order = ipc_client::SessionOrder::Overlapped;
  options.incoming_capacity = notification_app::QUEUE_CAPACITY;
  options.handle = [handler = std::move(handler), app](ipc_client::IpcMessage message) {
    return handle_request(handler, app, std::move(message));
  };
  options.on_sent = [](const ipc_client::IpcMessage& message) {
    QLOG_DEBUG("Sent message type {} to UI session {}",
               proto::ipc_message_type_name(message.message_type), SESSION_ID);
  };
  auto link = std::make_shared<UiSessionLink>(strand, std::move(stream),
                                              notification_app::make_frame_queue(strand),
                                              std::move(options));
  base::Status result = co_await run_connection(link, std::move(app));
  if (!result) QLOG_ERROR("Error handling UI connection: {}", result.error().message());
}

asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown) {
  const std::string path = paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  QLOG_INFO("Starting UI IPC server: {}", path);
  auto ex = co_await asio::this_coro::executor;
  base::Result<ipc_client::IpcListener> listener =
      ipc_client::create_ipc_listener(ex, path, /*world_accessible=*/true);
  if (!listener) {
    base::Error error =
        std::move(listener).error().context("Failed to create IPC server for UI messages");
    QLOG_ERROR("UI IPC listener error: {}", error.message());
    co_return;
  }
  QLOG_INFO("UI IPC server listening for connections at {}", path);

  const svc::AcceptEnd end = co_await svc::accept_each(
      *listener, shutdown, app->executor(),
      [&app](IpcSocket accepted, const asio::any_io_executor& strand) {
        QLOG_INFO("New UI client connected");
        asio::co_spawn(strand, handle_connection(std::move(accepted), app), log_task_failure);
      },
      [](const base::Error& error) {
        QLOG_ERROR("Error accepting UI connection: {}", error.message());
      });
  if (end == svc::AcceptEnd::Shutdown) {
    QLOG_INFO("UI IPC server received shutdown signal");
  } else {
    QLOG_INFO("UI IPC server stream ended");
  }
  QLOG_INFO("UI IPC server stopped");
}

// ---- Requests and delivery -------------------------------------------------------------------

namespace {

using notification_app::Queued;
using notification_app::UiSession;
using notification_app::queued_text;

// Puts one frame on a connection's queue. The caller holds no lock of the shared state: a
// desktop program that stops reading must not stall every other task behind those locks.
// Without room, waits at most FULL_QUEUE_WAIT for the connection's writer; a queue that stays
// full that long belongs to a program that is not reading, and its connection is ended (a
// frame may not be dropped from the middle of a connection's stream, nor held back forever).
// Frames of one sender keep their order: waiting senders are served in arrival order.
asio::awaitable<Queued> queue_frame(const UiSession& session, IpcMessageType type,
                                    const google::protobuf::Message& message) {
  ipc_client::IpcMessage frame;
  frame.message_type = type;
  frame.payload = message.SerializeAsString();
  const Queued q =
      co_await notification_app::queue_frame_bounded(*session.sender, std::move(frame),
                                                     FULL_QUEUE_WAIT);
  if (q != Queued::Full) co_return q;
  QLOG_ERROR("UI session {} has read no message for {} ms with {} messages waiting, closing its "
             "connection",
             session.session_id, FULL_QUEUE_WAIT.count(), notification_app::QUEUE_CAPACITY);
  if (session.stop) {
    session.stop();
  } else {
    session.sender->close();
  }
  co_return Queued::Full;
}

}  // namespace

std::string normalize_user_id(std::string_view user_id) {
  std::string_view part = user_id;
  if (auto at = user_id.find('@'); at != std::string_view::npos) {
    part = user_id.substr(0, at);
  } else if (auto bs = user_id.find('\\'); bs != std::string_view::npos) {
    part = user_id.substr(bs + 1);
  }
  return db::lowercase_user_id(part);
}

bool same_user(std::string_view a, std::string_view b) {
  const std::string left = normalize_user_id(a);
  return !left.empty() && left == normalize_user_id(b);
}

asio::awaitable<bool> send_to_user(NotificationAppRef app, std::string user_id,
                                   IpcMessageType type, const google::protobuf::Message& message) {
  const std::string target = normalize_user_id(user_id);
  std::optional<UiSession> destination;
  // An id that normalises to nothing names nobody: it must not reach whoever else has one.
  if (!target.empty()) {
    auto users = co_await app->session_users.lock();
    auto sessions = co_await app->ui_sessions.lock();
    for (auto& [session_id, session] : *sessions) {
      auto recorded = users->find(session_id);
      if (recorded == users->end()) continue;
      if (normalize_user_id(recorded->second) != target) continue;
      destination = session;
      break;
    }
  }
  if (!destination) {
    QLOG_WARN("No UI session found for user '{}', message not sent", text::escape_control(user_id));
    co_return false;
  }
  Queued q = co_await queue_frame(*destination, type, message);
  if (q != Queued::Yes) {
    QLOG_ERROR("Failed to send message to UI session {}: {}", destination->session_id, queued_text(q));
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> send_to_session(NotificationAppRef app, std::uint32_t session_id,
                                      IpcMessageType type,
                                      const google::protobuf::Message& message) {
  std::optional<UiSession> destination;
  {
    auto sessions = co_await app->ui_sessions.lock();
    auto it = sessions->find(session_id);
    if (it != sessions->end()) destination = it->second;
  }
  if (!destination) {
    QLOG_DEBUG("No UI connection for session {}", session_id);
    co_return false;
  }
  Queued q = co_await queue_frame(*destination, type, message);
  if (q != Queued::Yes) {
    QLOG_ERROR("Failed to send message to UI session {}: {}", session_id, queued_text(q));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> broadcast(NotificationAppRef app, IpcMessageType type,
                                const google::protobuf::Message& message) {
  std::vector<UiSession> destinations;
  {
    auto sessions = co_await app->ui_sessions.lock();
    for (auto& [session_id, session] : *sessions) destinations.push_back(session);
  }
  for (const UiSession& session : destinations) {
    Queued q = co_await queue_frame(session, type, message);
    if (q != Queued::Yes) {
      QLOG_ERROR("Failed to broadcast to UI session {}: {}", session.session_id, queued_text(q));
    }
  }
}

asio::awaitable<bool> send_alert_to_user(NotificationAppRef app, std::string user_id,
                                         const google::protobuf::Message& alert) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert);
}

asio::awaitable<bool> send_events_response(NotificationAppRef app, std::string user_id,
                                           const google::protobuf::Message& response) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, response);
}

asio::awaitable<bool> send_delete_response(NotificationAppRef app, std::string user_id,
                                           const google::protobuf::Message& response) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE,
                                  response);
}

asio::awaitable<bool> send_exemption_response(NotificationAppRef app, std::string user_id,
                                              const google::protobuf::Message& response) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, response);
}

}  // namespace ui_client
