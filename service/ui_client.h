// The user-interface side of the service: delivery of messages to the desktop program's
// connections (per session, per user, to all).
//
// Connections are found only through `NotificationApp::ui_sessions`; users through
// `NotificationApp::session_users`, which the agent's credentials fill. Lock order:
// `session_users` before `ui_sessions`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "pellis/vantor/ipc_msgs.pb.h"
#include "service/notification_app.h"

namespace ui_client {

namespace asio = boost::asio;
using pellis::vantor::IpcMessageType;
using notification_app::NotificationAppRef;

// How long a send waits for room in a full outgoing queue before it gives the frame up. The
// only task that frees room may be the caller itself (a reply to a request), so the wait must
// end; a desktop program that reads nothing for this long is stuck anyway.
inline constexpr std::chrono::milliseconds FULL_QUEUE_WAIT{1000};

// The part before the first "@", else the part after the first "\", else the whole text, with
// full Unicode lower-casing.
std::string normalize_user_id(std::string_view user_id);

// Queues `message` on the connection of the first session whose recorded user matches
// `user_id` after normalisation. True when queued.
asio::awaitable<bool> send_to_user(NotificationAppRef app, std::string user_id,
                                   IpcMessageType type, const google::protobuf::Message& message);

// Queues `message` on the connection of `session_id`. True when queued.
asio::awaitable<bool> send_to_session(NotificationAppRef app, std::uint32_t session_id,
                                      IpcMessageType type,
                                      const google::protobuf::Message& message);

// Queues `message` on every connection.
asio::awaitable<void> broadcast(NotificationAppRef app, IpcMessageType type,
                                const google::protobuf::Message& message);

// The per-user sends with their fixed message types.
asio::awaitable<bool> send_alert_to_user(NotificationAppRef app, std::string user_id,
                                         const google::protobuf::Message& alert);
asio::awaitable<bool> send_events_response(NotificationAppRef app, std::string user_id,
                                           const google::protobuf::Message& response);
asio::awaitable<bool> send_delete_response(NotificationAppRef app, std::string user_id,
                                           const google::protobuf::Message& response);
asio::awaitable<bool> send_exemption_response(NotificationAppRef app, std::string user_id,
                                              const google::protobuf::Message& response);

}  // namespace ui_client
