#include "service/ui_client.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "service/db.h"

namespace ui_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using notification_app::FrameQueue;

enum class Queued { Yes, Closed, Full };

const char* reason(Queued q) { return q == Queued::Closed ? "channel closed" : "queue full"; }

// Puts one frame on a connection's queue: at once when there is room, else waiting at most
// FULL_QUEUE_WAIT for it (frames keep their order: nothing else is queued meanwhile by this
// caller, and the caller holds the session map).
asio::awaitable<Queued> queue_frame(FrameQueue& queue, IpcMessageType type,
                                    const google::protobuf::Message& message) {
  ipc_client::IpcMessage frame;
  frame.message_type = type;
  frame.payload = message.SerializeAsString();
  if (queue.try_send(boost::system::error_code{}, std::move(frame))) co_return Queued::Yes;
  if (!queue.is_open()) co_return Queued::Closed;

  // try_send leaves the frame untouched when it fails, but build it anew to be safe.
  ipc_client::IpcMessage waiting;
  waiting.message_type = type;
  waiting.payload = message.SerializeAsString();
  asio::steady_timer deadline(co_await asio::this_coro::executor, FULL_QUEUE_WAIT);
  auto sent = queue.async_send(boost::system::error_code{}, std::move(waiting),
                               asio::as_tuple(asio::use_awaitable));
  auto timed_out = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto result = co_await (std::move(sent) || std::move(timed_out));
  if (result.index() == 1) co_return Queued::Full;
  auto [ec] = std::get<0>(result);
  co_return ec ? Queued::Closed : Queued::Yes;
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

asio::awaitable<bool> send_to_user(NotificationAppRef app, std::string user_id,
                                   IpcMessageType type, const google::protobuf::Message& message) {
  const std::string target = normalize_user_id(user_id);
  auto users = co_await app->session_users.lock();
  auto sessions = co_await app->ui_sessions.lock();
  for (auto& [session_id, session] : *sessions) {
    auto recorded = users->find(session_id);
    if (recorded == users->end()) continue;
    if (normalize_user_id(recorded->second) != target) continue;
    Queued q = co_await queue_frame(*session.sender, type, message);
    if (q != Queued::Yes) {
      QLOG_ERROR("Failed to send message to UI session {}: {}", session_id, reason(q));
      co_return false;
    }
    co_return true;
  }
  QLOG_WARN("No UI session found for user '{}', message not sent", user_id);
  co_return false;
}

asio::awaitable<bool> send_to_session(NotificationAppRef app, std::uint32_t session_id,
                                      IpcMessageType type,
                                      const google::protobuf::Message& message) {
  auto sessions = co_await app->ui_sessions.lock();
  auto it = sessions->find(session_id);
  if (it == sessions->end()) {
    QLOG_DEBUG("No UI connection for session {}", session_id);
    co_return false;
  }
  Queued q = co_await queue_frame(*it->second.sender, type, message);
  if (q != Queued::Yes) {
    QLOG_ERROR("Failed to send message to UI session {}: {}", session_id, reason(q));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> broadcast(NotificationAppRef app, IpcMessageType type,
                                const google::protobuf::Message& message) {
  auto sessions = co_await app->ui_sessions.lock();
  for (auto& [session_id, session] : *sessions) {
    Queued q = co_await queue_frame(*session.sender, type, message);
    if (q != Queued::Yes) {
      QLOG_ERROR("Failed to broadcast to UI session {}: {}", session_id, reason(q));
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
