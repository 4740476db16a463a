#include "service/event_handler.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/paths.h"
#include "logger/logger.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "proto/decode.h"
#include "proto/names.h"
#include "service/config_sync.h"
#include "service/exemption.h"
#include "service/incident_process.h"

namespace event_handler {

namespace {

using namespace asio::experimental::awaitable_operators;
using pellis::vantor::IpcMessageType;

constexpr const char* RECEIVE_FAILED = "Failed to receive message from plugin";

// Decodes the payload as M, or the error with the frame type's context.
template <class M>
base::Result<M> decode_payload(const std::string& payload, const char* context) {
  return proto::decode<M>(payload).context(context);
}

// One frame within the deadline.
asio::awaitable<base::Result<ipc_client::IpcMessage>> read_one_frame(
    ipc_client::IpcSocket& stream, std::chrono::milliseconds read_timeout) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, read_timeout);
  auto read = co_await (ipc_client::read_message(stream) ||
                        deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() == 0) co_return std::move(std::get<0>(read));
  QLOG_WARN("Event plugin sent no message within {} ms, closing connection",
            read_timeout.count());
  co_return base::Error(base::Code::DeadlineExceeded,
                        fmt::format("No message from plugin within {} ms", read_timeout.count()));
}

}  // namespace

asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown) {
  // A named local: g++ 12 destroys a class temporary passed to a coroutine inside a co_await
  // expression twice (here the live count's shared state was released twice at shutdown).
  ServerOptions options;
  co_await run_server(std::move(app), std::move(shutdown), std::move(options));
}

asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown,
                                 ServerOptions options) {
  const std::string path = paths::ipc_socket_path(ipc_client::EVENT_ENDPOINT_ID);
  QLOG_INFO("Starting event IPC server: {}", path);
  auto listener = ipc_client::create_ipc_listener(co_await asio::this_coro::executor, path,
                                                  /*world_accessible=*/false)
                      .context("Failed to create secured IPC server for event messages");
  if (!listener) {
    QLOG_ERROR("Event IPC listener error: {}", listener.error().message());
    co_return;
  }
  QLOG_INFO("Event IPC server listening (secured) at {}", path);
  co_await accept_loop(*listener, shutdown, std::move(app), std::move(options));
}

asio::awaitable<void> accept_loop(ipc_client::IpcListener& listener,
                                  svc::ShutdownReceiver& shutdown, NotificationAppRef app,
                                  ServerOptions options) {
  for (;;) {
    // Each connection runs on a strand of its own.
    auto connection_executor = asio::make_strand(app->executor());
    auto next = co_await (shutdown.recv() || listener.accept(connection_executor));
    if (next.index() == 0) {
      QLOG_INFO("Event IPC server received shutdown signal");
      break;
    }
    base::Result<ipc_client::IpcSocket> accepted = std::move(std::get<1>(next));
    if (!accepted) {
      if (!listener.acceptor().is_open()) {
        QLOG_INFO("Event IPC server stream ended");
        break;
      }
      QLOG_ERROR("Error accepting event connection: {}", accepted.error().message());
      continue;
    }
    QLOG_DEBUG("New event plugin connected");
    asio::co_spawn(connection_executor,
                   connection_task(std::move(*accepted), app, options),
                   [](const std::exception_ptr& e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       QLOG_ERROR("Error handling event connection: {}", ex.what());
                     }
                   });
  }
  QLOG_INFO("Event IPC server stopped");
}

asio::awaitable<void> connection_task(ipc_client::IpcSocket stream, NotificationAppRef app,
                                      ServerOptions options) {
  svc::LiveCount::Token live = options.connections.enter();
  base::Status handled = co_await handle_connection(stream, std::move(app), options.read_timeout);
  if (!handled) {
    QLOG_ERROR("Error handling event connection: {}", handled.error().message());
  }
}

asio::awaitable<base::Status> handle_connection(ipc_client::IpcSocket& stream,
                                                NotificationAppRef app,
                                                std::chrono::milliseconds read_timeout) {
  QLOG_DEBUG("Event plugin connection established");
  CO_ASSIGN_OR_RETURN(ipc_client::IpcMessage message,
                      (co_await read_one_frame(stream, read_timeout)).context(RECEIVE_FAILED));

  switch (message.message_type) {
    case pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT: {
      CO_ASSIGN_OR_RETURN(pellis::Incident incident,
                          decode_payload<pellis::Incident>(message.payload,
                                                           "Failed to decode Incident protobuf"));
      QLOG_INFO("Received incident from plugin: id={}", incident.id());
      CO_TRY(co_await incident::process_incident(app, std::move(incident)));
      QLOG_DEBUG("Incident processed successfully, connection will close");
      co_return base::Status{};
    }
    case pellis::vantor::IPC_MESSAGE_TYPE_EXEMPTION_STATUS_UPDATE: {
      CO_ASSIGN_OR_RETURN(
          pellis::ExemptionStatusUpdate update,
          decode_payload<pellis::ExemptionStatusUpdate>(
              message.payload, "Failed to decode ExemptionStatusUpdate protobuf"));
      QLOG_INFO("Received exemption status update from plugin: request_id={}",
                update.request_id());
      CO_TRY(co_await exemption::process_exemption_status_update(app, std::move(update)));
      QLOG_DEBUG("Exemption status update processed successfully, connection will close");
      co_return base::Status{};
    }
    case pellis::vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION: {
      // The notice's version is not used: the fetch asks the portal for what changed.
      CO_TRY(decode_payload<pellis::ConfigUpdateNotification>(
          message.payload, "Failed to decode ConfigUpdateNotification protobuf"));
      QLOG_INFO(
          "Received config update notification from plugin, fetching and storing PELLIS config");
      CO_TRY(co_await config::fetch_and_store(app));
      QLOG_DEBUG("Config update processed successfully, connection will close");
      co_return base::Status{};
    }
    default: {
      const std::string_view name = proto::ipc_message_type_name(message.message_type);
      QLOG_WARN("Received unexpected message type from incident plugin: {}", name);
      co_return base::Error(base::Code::InvalidArgument,
                            fmt::format("Unexpected message type: {}", name));
    }
  }
}

}  // namespace event_handler
