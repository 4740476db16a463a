// The server on the user-interface socket and its connections.
#include <sys/socket.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/paths.h"
#include "logger/logger.h"
#include "proto/names.h"
#include "service/ui_client.h"
#include "ui.pb.h"

namespace ui_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using ipc_client::IpcChannel;
using ipc_client::IpcSocket;
using notification_app::FrameQueueRef;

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

// One connection: its socket, its queues, its reader, writer and handler loop, all on the
// socket's executor, a strand of the connection's own.
class UiConnection : public std::enable_shared_from_this<UiConnection> {
 public:
  UiConnection(IpcSocket socket, NotificationAppRef app, MessageHandler handler)
      : strand_(socket.get_executor()),
        socket_(std::make_shared<IpcSocket>(std::move(socket))),
        app_(std::move(app)),
        handler_(std::move(handler)),
        outgoing_(notification_app::make_frame_queue(strand_)),
        incoming_(std::make_shared<IpcChannel>(strand_, notification_app::QUEUE_CAPACITY)) {}

  asio::awaitable<base::Status> run();

  // Ends the connection from any thread: closes the socket (a read or write in progress fails)
  // and both queues (their waiters fail). Idempotent.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] { self->stop_here(); });
  }

 private:
  void stop_here() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    socket_->shutdown(IpcSocket::shutdown_both, ignored);
    socket_->close(ignored);
    outgoing_->close();
    incoming_->close();
  }

  asio::awaitable<void> read_loop() {
    co_await ipc_client::read_ipc_frames(socket_, incoming_);
    // The handler sees the end of the stream through the queue; nothing else to do here.
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      auto [ec, message] = co_await outgoing_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      base::Status written =
          co_await ipc_client::write_message(*socket_, message.message_type, message.payload);
      if (!written) {
        if (!stopped_) {
          QLOG_ERROR("Failed to send message to UI session {}: {}", SESSION_ID,
                     written.error().message());
        }
        break;
      }
      QLOG_DEBUG("Sent message type {} to UI session {}",
                 proto::ipc_message_type_name(message.message_type), SESSION_ID);
    }
    stop_here();
  }

  asio::awaitable<void> handle_loop() {
    for (;;) {
      auto [ec, message] = co_await incoming_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        QLOG_DEBUG("Read channel closed for session {}", SESSION_ID);
        break;
      }
      base::Status handled = co_await handler_(app_, SESSION_ID, std::move(message));
      if (!handled) {
        QLOG_ERROR("Error processing UI message from session {}: {}", SESSION_ID,
                   handled.error().message());
      }
    }
    stop_here();
  }

  asio::any_io_executor strand_;
  std::shared_ptr<IpcSocket> socket_;
  NotificationAppRef app_;
  MessageHandler handler_;
  FrameQueueRef outgoing_;
  std::shared_ptr<IpcChannel> incoming_;
  bool stopped_ = false;  // on the strand only
};

asio::awaitable<base::Status> UiConnection::run() {
  QLOG_INFO("UI connection from session {}", SESSION_ID);
  QLOG_DEBUG("UI client connection established for session {}", SESSION_ID);
  {
    auto sessions = co_await app_->ui_sessions.lock();
    if (sessions->contains(SESSION_ID)) {
      QLOG_WARN("Rejecting UI connection: session {} already has a connection", SESSION_ID);
      co_return base::Error(base::Code::AlreadyExists,
                            fmt::format("UI already connected for session {}", SESSION_ID));
    }
    std::weak_ptr<UiConnection> weak = weak_from_this();
    notification_app::UiSession entry;
    entry.sender = outgoing_;
    entry.session_id = SESSION_ID;
    entry.stop = [weak] {
      if (auto self = weak.lock()) self->stop();
    };
    sessions->emplace(SESSION_ID, std::move(entry));
  }
  QLOG_INFO("Registered UI connection for session {}", SESSION_ID);

  std::int32_t features = 0;
  {
    auto g = co_await app_->features.lock();
    features = *g;
  }
  QLOG_INFO("Sending AgentFeatureInfo to session {} (features: {})", SESSION_ID, features);
  ui::AgentFeatureInfo info;
  info.set_features(features);
  (void)co_await send_to_session(app_, SESSION_ID,
                                 pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, info);

  // Each loop stops the connection when it ends, which ends the other two. A fault escaping one
  // of them ends the connection too, and its session is given up like any other: otherwise
  // session 0 would stay taken and every later desktop program refused until a restart.
  std::exception_ptr fault;
  try {
    co_await (read_loop() && write_loop() && handle_loop());
  } catch (const asio::multiple_exceptions& faults) {
    fault = faults.first_exception();  // the one that ended the others
    stop_here();
  } catch (...) {
    fault = std::current_exception();
    stop_here();
  }

  {
    auto sessions = co_await app_->ui_sessions.lock();
    auto it = sessions->find(SESSION_ID);
    if (it != sessions->end() && it->second.sender == outgoing_) sessions->erase(it);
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
  auto connection =
      std::make_shared<UiConnection>(std::move(stream), std::move(app), std::move(handler));
  base::Status result = co_await connection->run();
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

  for (;;) {
    // Each connection runs on a strand of its own.
    asio::strand<asio::any_io_executor> strand = asio::make_strand(app->executor());
    auto next = co_await (shutdown.recv() || listener->accept(strand));
    if (next.index() == 0) {
      QLOG_INFO("UI IPC server received shutdown signal");
      break;
    }
    base::Result<IpcSocket>& accepted = std::get<1>(next);
    if (!accepted) {
      if (!listener->acceptor().is_open()) {
        QLOG_INFO("UI IPC server stream ended");
        break;
      }
      QLOG_ERROR("Error accepting UI connection: {}", accepted.error().message());
      if (co_await svc::pause_unless_shutdown(shutdown, svc::ACCEPT_RETRY_PAUSE)) {
        QLOG_INFO("UI IPC server received shutdown signal");
        break;
      }
      continue;
    }
    QLOG_INFO("New UI client connected");
    asio::co_spawn(strand, handle_connection(std::move(*accepted), app), log_task_failure);
  }
  QLOG_INFO("UI IPC server stopped");
}

}  // namespace ui_client
