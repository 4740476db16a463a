#include "service/vantor_client.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/ipc_session.h"
#include "base/paths.h"
#include "base/record_scope.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "proto/decode.h"
#include "proto/names.h"
#include "service/ui_client.h"

namespace vantor_client {

namespace {

using namespace asio::experimental::awaitable_operators;
using ipc_client::IpcMessage;
using ipc_client::IpcSocket;
using notification_app::NotificationApp;
namespace vantor = pellis::vantor;

using AgentSession = ipc_client::Session<notification_app::FrameQueue>;

// The agent's answer to a chart request: passed on to the desktop program.
asio::awaitable<void> handle_chart_answer(NotificationAppRef app, IpcMessage frame) {
  base::Result<vantor::GetAnalyticsDataResponse> response =
      proto::decode<vantor::GetAnalyticsDataResponse>(frame.payload);
  if (!response) {
    QLOG_ERROR("Failed to deserialize GetAnalyticsDataResponse message from VANTOR: {}",
               response.error().message());
    co_return;
  }
  QLOG_INFO("Received GetAnalyticsDataResponse from VANTOR with {} items",
            response->items_size());
  co_await notification_app::handle_analytics_response(app, std::move(*response));
}

// The record of a frame read from the agent; a chart answer's counts against the records of the
// desktop user who asked for it.
void log_frame(const IpcMessage& frame) {
  std::shared_ptr<logger::RecordScope> records;
  if (frame.message_type == vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE) {
    records = ui_client::chart_answer_records();
  }
  logger::ScopeGuard scope(records.get());
  ipc_client::log_received(frame);
}

// The service's own handling of one frame from the agent; never ends the session.
asio::awaitable<void> handle_frame(NotificationAppRef app, IpcMessage frame) {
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
      co_await notification_app::handle_portal_auth_info(app, std::move(*info));
      co_return;
    }
    case vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE: {
      // Asked for by the desktop program: written under its user's records.
      std::shared_ptr<logger::RecordScope> records = ui_client::chart_answer_records();
      if (!records) {
        co_await handle_chart_answer(app, std::move(frame));
        co_return;
      }
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      const asio::any_io_executor scoped = svc::with_record_scope(ex, std::move(records));
      co_await asio::co_spawn(scoped, handle_chart_answer(app, std::move(frame)),
                              asio::use_awaitable);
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
      co_await notification_app::handle_analytics_measurement(app, std::move(*snapshot));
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
  QLOG_DEBUG("VANTOR server connected");
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  AgentSession::Options options;
  // Each frame to its end before the next is read or a queued one written: a credentials
  // message waits for its configuration fetch.
  options.order = ipc_client::SessionOrder::OneAtATime;
  options.read_buffer = 0;
  options.log_received = &log_frame;
  // An agent that stops reading leaves a write waiting: its connection is ended then, and the
  // link connects again, rather than every frame for it waiting behind that write.
  options.write_limit = STUCK_WRITE_LIMIT;
  options.on_sent = [app, queue = outgoing.get()](const IpcMessage& frame) {
    if (frame.message_type == vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST) {
      app->chart_request.release(queue);
    }
  };
  if (handler) {
    options.handle = [handler = std::move(handler), app](IpcMessage frame) {
      return handler(app, std::move(frame));
    };
  } else {
    options.handle = [app](IpcMessage frame) { return handle_frame(app, std::move(frame)); };
  }
  auto session = std::make_shared<AgentSession>(strand, std::move(socket), std::move(outgoing),
                                                std::move(options));
  ipc_client::SessionOutcome ended = co_await session->run();
  switch (ended.why) {
    case ipc_client::SessionEnd::PeerEnded:
      QLOG_DEBUG("VANTOR server connection closed: {}", ended.error.message());
      co_return std::move(ended.error);
    case ipc_client::SessionEnd::WriteFailed:
      QLOG_ERROR("Failed to send message to VANTOR: {}", ended.error.message());
      co_return std::move(ended.error);
    case ipc_client::SessionEnd::WriteStuck:
      QLOG_ERROR("VANTOR has read no message for {} ms with {} messages waiting, closing its "
                 "connection",
                 STUCK_WRITE_LIMIT.count(), ended.waiting);
      co_return base::Error("VANTOR stopped reading");
    case ipc_client::SessionEnd::QueueClosed:
    case ipc_client::SessionEnd::Stopped:
      break;
  }
  co_return base::Error("VANTOR session stopped");
}

}  // namespace vantor_client
