// The event plug-in server: the agent components that detect incidents, learn of exemption
// decisions or learn of a changed portal configuration connect to the event socket (owner-only),
// write one frame and are done. Nothing is ever written back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipc_client.h"
#include "base/async_lock.h"
#include "base/live_count.h"
#include "service/notification_app.h"

namespace event_handler {

namespace asio = boost::asio;
using notification_app::NotificationAppRef;

// How long a connected plug-in may take to write its frame. A plug-in that connects and never
// writes would otherwise hold its connection (and a file descriptor) for ever.
inline constexpr std::chrono::seconds READ_TIMEOUT{30};

struct ServerOptions {
  std::chrono::milliseconds read_timeout = READ_TIMEOUT;
  // Counts the live connection tasks.
  svc::LiveCount connections;
};

// What a server shares with its connection tasks so that stopping it loses no frame a plug-in
// has handed over.
struct ServerStop {
  explicit ServerStop(const asio::any_io_executor& ex) : reading(ex, 0) {}
  // Closed when the server stops: connections take no more bytes from their plug-ins, but still
  // read a frame already written to them.
  svc::SignalChannel reading;
  // Accepted connections whose frame may not be read and stored yet; the server ends only when
  // none is left.
  svc::LiveCount unsettled;
};
using ServerStopRef = std::shared_ptr<ServerStop>;

// The server task: listens on the event socket until shutdown. Failures are logged.
asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown);
asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown,
                                 ServerOptions options);

// Accepts connections until shutdown or until the listener ends. Then it closes the listener and
// waits only for the connections that still have an incident or a decision to read and store.
asio::awaitable<void> accept_loop(ipc_client::IpcListener& listener,
                                  svc::ShutdownReceiver& shutdown, NotificationAppRef app,
                                  ServerOptions options);

// One connection: handles its frame and logs the error, if any. `unsettled` is its place in
// `stop->unsettled`, taken when it was accepted.
asio::awaitable<void> connection_task(ipc_client::IpcSocket stream, NotificationAppRef app,
                                      ServerOptions options, ServerStopRef stop,
                                      svc::LiveCount::Token unsettled);

// Reads one frame (within `read_timeout`, or until the server stops) and dispatches it by type.
// `unsettled` is released once nothing the plug-in sent is left to store.
asio::awaitable<base::Status> handle_connection(ipc_client::IpcSocket& stream,
                                                NotificationAppRef app,
                                                std::chrono::milliseconds read_timeout,
                                                ServerStop& stop,
                                                std::optional<svc::LiveCount::Token>& unsettled);

}  // namespace event_handler
