#include "service/vantor_client.h"

#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "proto/decode.h"
#include "proto/names.h"

namespace vantor_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using ipc_client::IpcMessage;
using ipc_client::IpcSocket;
using notification_app::NotificationApp;
namespace vantor = pellis::vantor;

// What the session acts on next: a frame the agent sent, the end of the agent's stream, or a
// frame queued for the agent.
struct SessionEvent {
  enum Kind { FromAgent, AgentEnded, ForAgent };
  Kind kind = AgentEnded;
  IpcMessage frame;
};
using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SessionEvent)>;

// One agent session: owns the socket, the agent reader, the forwarder of the outgoing queue and
// the channel both feed; `stop()` ends all of them.
//
// The session waits on that one channel instead of racing a receive on the outgoing queue
// against the reader: a cancelled receive leaves an Asio 1.81 channel refusing every later
// try_send although it has room, which would make every non-waiting refresh request fail.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(IpcSocket socket, FrameQueueRef outgoing, NotificationAppRef app,
               FrameHandler handler)
      : socket_(std::move(socket)),
        outgoing_(std::move(outgoing)),
        // No room: each feeder hands over one event at a time, when the session asks for it.
        events_(std::make_shared<EventChannel>(socket_.get_executor(), 0)),
        app_(std::move(app)),
        handler_(std::move(handler)) {}

  asio::awaitable<base::Error> run();

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(IpcSocket::shutdown_both, ignored);
    socket_.close(ignored);
    events_->close();
    outgoing_->close();
  }

 private:
  static asio::awaitable<void> read_frames(std::shared_ptr<AgentSession> self);
  static asio::awaitable<void> forward_queued(std::shared_ptr<AgentSession> self);
  // Handles one frame from the agent; never ends the session.
  asio::awaitable<void> handle_frame(IpcMessage frame);

  IpcSocket socket_;
  FrameQueueRef outgoing_;
  std::shared_ptr<EventChannel> events_;
  NotificationAppRef app_;
  FrameHandler handler_;
  std::optional<base::Error> read_error_;  // written by the reader before its end event
  bool stopped_ = false;
};

asio::awaitable<void> AgentSession::read_frames(std::shared_ptr<AgentSession> self) {
  boost::system::error_code ec;
  for (;;) {
    base::Result<IpcMessage> frame = co_await ipc_client::read_message(self->socket_);
    SessionEvent event;  // a named value: see the g++ 12 note in base/ipc_client.h
    if (!frame) {
      self->read_error_ = std::move(frame).error();
      co_await self->events_->async_send(boost::system::error_code{}, std::move(event),
                                         asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    event.kind = SessionEvent::FromAgent;
    event.frame = std::move(*frame);
    co_await self->events_->async_send(boost::system::error_code{}, std::move(event),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the session has ended
  }
}

asio::awaitable<void> AgentSession::forward_queued(std::shared_ptr<AgentSession> self) {
  boost::system::error_code ec;
  for (;;) {
    IpcMessage frame = co_await self->outgoing_->async_receive(
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed: the session has ended
    SessionEvent event;
    event.kind = SessionEvent::ForAgent;
    event.frame = std::move(frame);
    co_await self->events_->async_send(boost::system::error_code{}, std::move(event),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<base::Error> AgentSession::run() {
  QLOG_DEBUG("VANTOR server connected");
  struct StopOnExit {
    AgentSession* session;
    ~StopOnExit() { session->stop(); }
  } stop_on_exit{this};
  asio::co_spawn(socket_.get_executor(), read_frames(shared_from_this()), asio::detached);
  asio::co_spawn(socket_.get_executor(), forward_queued(shared_from_this()), asio::detached);

  for (;;) {
    // Whichever comes first, the agent's next frame or the next queued one.
    SessionEvent event = co_await events_->async_receive(asio::use_awaitable);
    switch (event.kind) {
      case SessionEvent::FromAgent:
        if (handler_) {
          co_await handler_(app_, std::move(event.frame));
        } else {
          co_await handle_frame(std::move(event.frame));
        }
        break;
      case SessionEvent::AgentEnded: {
        base::Error error = read_error_ ? *read_error_ : base::Error("Failed to read message length");
        QLOG_DEBUG("VANTOR server connection closed: {}", error.message());
        co_return error;
      }
      case SessionEvent::ForAgent: {
        base::Status written = co_await ipc_client::write_message(
            socket_, event.frame.message_type, event.frame.payload);
        if (!written) {
          QLOG_ERROR("Failed to send message to VANTOR: {}", written.error().message());
          co_return std::move(written).error();
        }
        break;
      }
    }
  }
}

asio::awaitable<void> AgentSession::handle_frame(IpcMessage frame) {
  switch (frame.message_type) {
    case vantor::IPC_MESSAGE_TYPE_INCIDENT:
      QLOG_WARN(
          "Received Incident message via VANTOR IPC - these should now be sent via incident plugin");
      co_return;
    case vantor::IPC_MESSAGE_TYPE_EXEMPTION_STATUS_UPDATE:
      QLOG_WARN(
          "Received ExemptionStatusUpdate message via VANTOR IPC - these should now be sent via "
          "incident plugin");
      co_return;
    case vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION:
      QLOG_WARN(
          "Received ConfigUpdateNotification message via VANTOR IPC - these should now be sent "
          "via incident plugin");
      co_return;
    case vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO: {
      base::Result<vantor::PortalAuthInfo> info =
          proto::decode<vantor::PortalAuthInfo>(frame.payload);
      if (!info) {
        QLOG_ERROR("Failed to deserialize PortalAuthInfo message: {}", info.error().message());
        co_return;
      }
      // The tokens stay out of the log.
      QLOG_INFO(
          "Received PortalAuthInfo - user: {}, pellis_portal: {}, "
          "features: {}, session_id: {}",
          text::escape_control(info->user_id()), text::escape_control(info->pellis_portal()),
          info->features(), info->session_id());
      co_await notification_app::handle_portal_auth_info(app_, std::move(*info));
      co_return;
    }
    case vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE: {
      base::Result<vantor::GetAnalyticsDataResponse> response =
          proto::decode<vantor::GetAnalyticsDataResponse>(frame.payload);
      if (!response) {
        QLOG_ERROR("Failed to deserialize GetAnalyticsDataResponse message from VANTOR: {}",
                   response.error().message());
        co_return;
      }
      QLOG_INFO("Received GetAnalyticsDataResponse from VANTOR with {} items",
                response->items_size());
      co_await notification_app::handle_analytics_response(app_, std::move(*response));
      co_return;
    }
    case vantor::IPC_MESSAGE_TYPE_ANALYTICS_MEASUREMENT_SNAPSHOT: {
      base::Result<vantor::AnalyticsMeasurementSnapshot> snapshot =
          proto::decode<vantor::AnalyticsMeasurementSnapshot>(frame.payload);
      if (!snapshot) {
        QLOG_ERROR("Failed to deserialize AnalyticsMeasurementSnapshot message: {}",
                   snapshot.error().message());
        co_return;
      }
      QLOG_DEBUG("Received AnalyticsMeasurementSnapshot");
      co_await notification_app::handle_analytics_measurement(app_, std::move(*snapshot));
      co_return;
    }
    default:
      QLOG_DEBUG("Received unhandled message type: {}",
                 proto::ipc_message_type_name(static_cast<int>(frame.message_type)));
      co_return;
  }
}

// One attempt: the owner check and connect, then the whole session. Returns the error that
// ended it.
asio::awaitable<base::Error> attempt(NotificationAppRef app, std::string path,
                                     FrameHandler handler) {
  QLOG_INFO("Attempting to connect to IPC server at: {}", path);
  base::Result<IpcSocket> socket = co_await ipc_client::connect(path);
  if (!socket) {
    QLOG_DEBUG("Failed to connect to VANTOR server at {}: {}", path, socket.error().chain());
    co_return std::move(socket).error().context("Failed to connect to VANTOR IPC server");
  }
  QLOG_INFO("Connected to VANTOR IPC server");
  FrameQueueRef queue = notification_app::make_frame_queue(socket->get_executor());
  {
    auto sender = co_await app->vantor_sender.lock();
    *sender = queue;
  }
  // A fault in the session ends it like a lost connection: the link reconnects. The link's own
  // shutdown cancels the session too; that is no fault and goes on up as it came.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::optional<base::Error> ended;
  try {
    ended = co_await handle_session(std::move(*socket), queue, app, std::move(handler));
  } catch (const std::exception& e) {
    if (cancellation.cancelled() != asio::cancellation_type::none) throw;
    QLOG_ERROR("VANTOR session ended by a fault: {}", e.what());
    ended = base::Error(fmt::format("VANTOR session ended by a fault: {}", e.what()));
  } catch (...) {
    if (cancellation.cancelled() != asio::cancellation_type::none) throw;
    QLOG_ERROR("VANTOR session ended by a fault");
    ended = base::Error("VANTOR session ended by a fault");
  }
  {
    auto sender = co_await app->vantor_sender.lock();
    sender->reset();
  }
  co_return std::move(*ended);
}

asio::awaitable<void> link(NotificationAppRef app, svc::ShutdownReceiver shutdown, std::string path,
                           std::chrono::milliseconds retry_delay, FrameHandler handler) {
  std::uint32_t attempts = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::variant<bool, base::Error> outcome =
        co_await (shutdown.recv() || attempt(app, path, handler));
    if (outcome.index() == 0) {
      // An attempt in progress was cancelled and its session stopped (socket closed);
      // `vantor_sender` keeps the closed queue.
      QLOG_INFO("VANTOR IPC client received shutdown signal");
      QLOG_INFO("VANTOR IPC client stopped");
      co_return;
    }
    ++attempts;
    if (attempts == 1 || attempts % WARN_EVERY_ATTEMPTS == 0) {
      QLOG_WARN("VANTOR connection error (attempt {}): {}", attempts,
                std::get<1>(outcome).message());
    }
    pause.expires_after(retry_delay);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<void> run(NotificationAppRef app, svc::ShutdownReceiver shutdown) {
  co_await run_at(std::move(app), std::move(shutdown),
                  paths::ipc_socket_path(ipc_client::VANTOR_ENDPOINT_ID),
                  std::chrono::duration_cast<std::chrono::milliseconds>(RECONNECT_DELAY));
}

asio::awaitable<void> run_at(NotificationAppRef app, svc::ShutdownReceiver shutdown,
                             std::string socket_path, std::chrono::milliseconds retry_delay,
                             FrameHandler handler) {
  // Written before the hop onto the link's strand: start-up waits for the task's first step only.
  QLOG_INFO("Starting IPC client, will connect to: {}", socket_path);
  // The session's socket, its reader and its timers share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand,
                          link(std::move(app), std::move(shutdown), std::move(socket_path),
                               retry_delay, std::move(handler)),
                          asio::use_awaitable);
}

asio::awaitable<base::Error> handle_session(IpcSocket socket, FrameQueueRef outgoing,
                                            NotificationAppRef app, FrameHandler handler) {
  auto session = std::make_shared<AgentSession>(std::move(socket), std::move(outgoing),
                                                std::move(app), std::move(handler));
  co_return co_await session->run();
}

}  // namespace vantor_client
