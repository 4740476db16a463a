// The event plug-in server: the agent components that detect incidents, learn of exemption
// decisions or learn of a changed portal configuration connect to the event socket (owner-only),
// write one frame and are done. Nothing is ever written back.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipc_client.h"
#include "service/async_lock.h"
#include "service/live_count.h"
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

// The server task: listens on the event socket until shutdown. Failures are logged.
asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown);
asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown,
                                 ServerOptions options);

// Accepts connections until shutdown or until the listener ends; never waits for them.
asio::awaitable<void> accept_loop(ipc_client::IpcListener& listener,
                                  svc::ShutdownReceiver& shutdown, NotificationAppRef app,
                                  ServerOptions options);

// One connection: handles its frame and logs the error, if any.
asio::awaitable<void> connection_task(ipc_client::IpcSocket stream, NotificationAppRef app,
                                      ServerOptions options);

// Reads one frame (within `read_timeout`) and dispatches it by type.
asio::awaitable<base::Status> handle_connection(ipc_client::IpcSocket& stream,
                                                NotificationAppRef app,
                                                std::chrono::milliseconds read_timeout);

}  // namespace event_handler
