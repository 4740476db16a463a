// The desktop program's end of the link to the service: one connection to the user-interface
// socket at a time, reconnected every 2 seconds while the service is away; requests go out
// through the connection's outgoing queue, and every message that comes in becomes one page
// event (see `dispatch`).
//
// Connection states: connecting (no sender published) -> connected (the connection's queue is
// in NotificationUI::ipc_sender) -> lost (its handler ended and emptied the slot) -> connecting.
// A connection's handler empties the slot only when it ends, and the link publishes a new queue
// only after it has seen the slot empty, so one handler never clears the next one's queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipc_client.h"
#include "ui/backend/app.h"
#include "base/closable_queue.h"

namespace svc_client {

namespace asio = boost::asio;

inline constexpr std::size_t OUTGOING_QUEUE_SIZE = 32;
inline constexpr std::size_t INCOMING_QUEUE_SIZE = 100;
// Between connection attempts, between checks of a live connection, and after a loss.
inline constexpr std::chrono::seconds RETRY_INTERVAL{2};
// The failed attempts whose WARN record is written: the 1st and every 300th.
inline constexpr std::uint32_t WARN_EVERY_ATTEMPTS = 300;

// One connection's outgoing queue of requests; its sender side is what NotificationUI
// publishes, its receiving side belongs to the connection's handler. Closing it (when the
// connection ends) fails every request still waiting for room.
class OutgoingQueue : public base::ClosableQueue<ipc_client::IpcMessage> {
 public:
  explicit OutgoingQueue(const asio::any_io_executor& ex) : ClosableQueue(ex, OUTGOING_QUEUE_SIZE) {}
};

// The link task: connects, reconnects and notices a lost connection. Returns only when the
// state's shutdown broadcast is sent (or its last sender goes).
asio::awaitable<void> connection_loop(std::shared_ptr<app::NotificationUI> state);

// One connection attempt: on success the connection's queue is published, its handler runs and
// the locale request is queued as its first frame. Error: "Failed to connect to notification
// service", caused by the connect or owner-check error.
asio::awaitable<base::Status> connect_to_service(std::shared_ptr<app::NotificationUI> state);

// One connection's task (run it on a strand): writes queued requests, dispatches incoming
// messages, and ends when the service closes the connection, a read or write fails or the
// queue closes; it then empties NotificationUI::ipc_sender.
asio::awaitable<void> handle_connection(ipc_client::IpcSocket socket,
                                        std::shared_ptr<app::NotificationUI> state,
                                        std::shared_ptr<OutgoingQueue> outgoing);

// Queues one request for the service (waiting while the queue is full). Errors: "IPC sender
// not connected" while there is no connection; "Failed to send {type} to channel" when the
// connection ended meanwhile. Success means queued, not delivered.
asio::awaitable<base::Status> send_request(std::shared_ptr<app::NotificationUI> state,
                                           pellis::vantor::IpcMessageType type,
                                           std::string payload);

// A DeleteIncidentsRequest (type 25) for one incident or for all.
asio::awaitable<base::Status> send_delete_incidents(std::shared_ptr<app::NotificationUI> state,
                                                    std::string incident_id, bool delete_all);

// The requests the page commands queue; each logs, encodes its message and returns the result
// of `send_request`.
// GetEventsRequest (type 23): `min` or 0, `max` or the largest signed 64-bit value.
asio::awaitable<base::Status> request_events(std::shared_ptr<app::NotificationUI> state,
                                             std::optional<std::int64_t> min,
                                             std::optional<std::int64_t> max);
asio::awaitable<base::Status> delete_incident(std::shared_ptr<app::NotificationUI> state,
                                              std::string incident_id);
asio::awaitable<base::Status> delete_all_incidents(std::shared_ptr<app::NotificationUI> state);
// ui.ExemptionRequest (type 27), fields unchanged.
asio::awaitable<base::Status> request_exemption(std::shared_ptr<app::NotificationUI> state,
                                                std::string incident_id, std::int32_t product_type,
                                                std::string justification);
// GetAnalyticsDataRequest (type 5), an empty payload.
asio::awaitable<base::Status> request_analytics_data(std::shared_ptr<app::NotificationUI> state);

// Turns one incoming message into its page event (failures are logged, never thrown).
void dispatch(app::NotificationUI& state, const ipc_client::IpcMessage& message);

// "i18n::key" becomes the translation of key; any other text is returned unchanged.
std::string translate_if_prefixed(app::NotificationUI& state, std::string_view text);

// The translation key of an exemption status value ("statuses.exemption_unspecified" for 0 and
// for values outside the enumeration).
std::string_view exemption_status_key(int status);

}  // namespace svc_client
