#include "service/ui_client.h"

#include <optional>
#include <utility>
#include <vector>


#include "base/text.h"
#include "logger/logger.h"
#include "service/db.h"

namespace ui_client {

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
