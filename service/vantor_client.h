// The service's client link to the experience-monitoring agent: one session at a time on the
// agent's socket, a new attempt one second after every failed attempt or ended session, until
// the shutdown broadcast.
//
// In a session the link reads the agent's frames (credentials, chart history, live
// measurements) and writes the frames other parts queue through `NotificationApp::vantor_sender`
// (chart-history and credentials-refresh requests). Each frame is handled to its end before the
// next one is read or a queued frame written.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipc_client.h"
#include "base/async_lock.h"
#include "service/notification_app.h"

namespace vantor_client {

namespace asio = boost::asio;
using notification_app::FrameQueueRef;
using notification_app::NotificationAppRef;

inline constexpr std::chrono::seconds RECONNECT_DELAY{1};
// Failed attempts are logged at WARN on the first and on every this many-th.
inline constexpr std::uint32_t WARN_EVERY_ATTEMPTS = 300;
// A write to the agent that has not completed after this long means the agent has stopped
// reading: its connection is ended (and made again).
inline constexpr std::chrono::milliseconds STUCK_WRITE_LIMIT{1000};

// The link task on the agent's socket; returns when the shutdown broadcast arrives.
asio::awaitable<void> run(NotificationAppRef app, svc::ShutdownReceiver shutdown);

// What a session does with each frame from the agent; empty for the service's own handling
// (tests put another in its place).
using FrameHandler =
    std::function<asio::awaitable<void>(NotificationAppRef, ipc_client::IpcMessage)>;

// `run` on any socket path and with any pause between attempts (tests restart an agent many
// times without waiting a second each time).
asio::awaitable<void> run_at(NotificationAppRef app, svc::ShutdownReceiver shutdown,
                             std::string socket_path, std::chrono::milliseconds retry_delay,
                             FrameHandler handler = {});

// Runs one session on a connected socket, writing what arrives on `outgoing`; returns the error
// that ended it (a session always ends with one, a fault in it included). Must run on a strand
// (the socket's reader and the session share it). Ending the session closes the socket and
// `outgoing`.
asio::awaitable<base::Error> handle_session(ipc_client::IpcSocket socket, FrameQueueRef outgoing,
                                            NotificationAppRef app, FrameHandler handler = {});

}  // namespace vantor_client
