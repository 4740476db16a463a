// The user-interface side of the service: the server on the user-interface socket with its
// connections, the handling of the desktop program's requests, and delivery of messages to the
// connections (per session, per user, to all).
//
// One connection at a time is served, as session 0. Each connection owns its socket, an
// outgoing queue drained by its writer, an incoming queue filled by its reader, and a handler
// loop that serves one request at a time; one stop() ends the connection, and the requests it
// has read are still carried out (their answers go nowhere) before the next connection's.
//
// Connections are found only through `NotificationApp::ui_sessions`; users through
// `NotificationApp::session_users`, which the agent's credentials fill. Lock order:
// `session_users` before `ui_sessions`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "pellis/vantor/ipc_msgs.pb.h"
#include "base/live_count.h"
#include "logger/logger.h"
#include "service/notification_app.h"

namespace ui_client {

namespace asio = boost::asio;
using pellis::vantor::IpcMessageType;
using notification_app::NotificationAppRef;

// How long a send waits for room in a full outgoing queue. A queue still full after this belongs
// to a desktop program that has stopped reading: its connection is ended.
inline constexpr std::chrono::milliseconds FULL_QUEUE_WAIT{1000};

// ---- Server and connections ----------------------------------------------------------------

// Listens on the user-interface socket (mode 0666) until the shutdown broadcast, starting one
// connection task per accepted client. Failures are logged, not returned.
asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown);

// One connection, from the peer check to its unregistration.
asio::awaitable<void> handle_connection(ipc_client::IpcSocket stream, NotificationAppRef app);

// The same with another request handler in place of `handle_message` (tests).
using MessageHandler = std::function<asio::awaitable<base::Status>(
    NotificationAppRef, std::uint32_t, ipc_client::IpcMessage)>;
asio::awaitable<void> handle_connection(ipc_client::IpcSocket stream, NotificationAppRef app,
                                        MessageHandler handler);

// What logind says about a peer's user, as the peer check asks it: whether logind runs at all,
// and how many seats the user has an active session on (sd_uid_get_seats with only the active
// ones; negative for an error). A session without a seat, such as an SSH login, counts for none.
struct SeatQueries {
  std::function<bool()> logind_running;
  std::function<int(std::uint32_t uid)> active_seats;
};
// The queries of the running system's logind.
SeatQueries logind_seat_queries();

// Whether a peer of user `uid` may use the user-interface socket: root, or a user with an active
// session on a seat, that is someone in front of this machine. `rule` says which rule decided.
struct PeerDecision {
  bool allowed = false;
  std::string rule;
};
PeerDecision decide_peer(std::uint32_t uid, const SeatQueries& queries);

// The connection tasks still running (tests and benchmarks).
const svc::LiveCount& live_connections();

// The records under which the agent's answer to a chart request is written: those of the
// registered connection's user, whose request it answers (null when none is registered).
std::shared_ptr<logger::RecordScope> chart_answer_records();

// Refused connections (a peer the check refuses, a second desktop program) are written in full
// once per interval and uid (or session); the others in that interval are counted and summed up
// in one record when it ends.
inline constexpr std::chrono::seconds REFUSAL_RECORD_INTERVAL{60};
// Another interval for the intervals that start from now on (tests).
void set_refusal_record_interval(std::chrono::seconds interval);

// ---- Requests --------------------------------------------------------------------------------

// Serves one request of the desktop program; errors only for a payload that cannot be decoded
// (every other failure is answered to the program or logged).
asio::awaitable<base::Status> handle_message(NotificationAppRef app, std::uint32_t session_id,
                                             ipc_client::IpcMessage message);

// ---- Delivery --------------------------------------------------------------------------------

// The part before the first "@", else the part after the first "\", else the whole text, with
// full Unicode lower-casing.
std::string normalize_user_id(std::string_view user_id);

// Whether two user ids name the same user after normalisation. An id that normalises to the
// empty text names nobody.
bool same_user(std::string_view a, std::string_view b);

// Queues `message` on the connection of the first session whose recorded user matches
// `user_id` after normalisation. True when queued.
asio::awaitable<bool> send_to_user(NotificationAppRef app, std::string user_id,
                                   IpcMessageType type, const google::protobuf::Message& message);

// Queues `message` on the connection of `session_id`, when that connection takes answers: the
// answers to the requests of a connection that has ended, still being carried out, go nowhere,
// and the next connection takes none before its own requests are handled. True when queued.
asio::awaitable<bool> send_to_session(NotificationAppRef app, std::uint32_t session_id,
                                      IpcMessageType type,
                                      const google::protobuf::Message& message);

// Queues `message` on every connection.
asio::awaitable<void> broadcast(NotificationAppRef app, IpcMessageType type,
                                const google::protobuf::Message& message);

// Queues `message` on a connection taken out of the session map (the caller holds no lock of
// the shared state), as the sends above do: a queue that stays full for FULL_QUEUE_WAIT ends
// its connection. Logs only that end and a message too large for a frame (TooLarge, not
// queued); the caller logs any other failed send its own way.
asio::awaitable<notification_app::Queued> queue_to_session(
    const notification_app::UiSession& session, IpcMessageType type,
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
