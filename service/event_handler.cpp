#include "service/event_handler.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/accept_loop.h"
#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "proto/decode.h"
#include "proto/names.h"
#include "service/config.h"
#include "service/exemption.h"
#include "service/incident.h"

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

// Cuts a connection's reading short once its deadline passes or the server stops. It never
// cancels the read itself: a cancelled read may already have taken bytes from the socket, and a
// frame taken and then dropped would be an incident lost. Instead the socket is shut for
// reading, which lets the read take what the plug-in had already written and then see the end
// of the stream. Ends only when the read has ended (which cancels it).
asio::awaitable<void> cut_off_reading(ipc_client::IpcSocket& stream, asio::steady_timer& deadline,
                                      svc::SignalChannel& stop, bool& timed_out) {
  auto ended = co_await (deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         stop.async_receive(asio::as_tuple(asio::use_awaitable)));
  const auto [ec] = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
    co_return;  // the read ended first
  }
  timed_out = ended.index() == 0;
  boost::system::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_receive, ignored);
  asio::steady_timer until_read_ends(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
  co_await until_read_ends.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The frame a plug-in has already written in full, taken from the socket at once. Nothing when
// it is not all there yet or its header is not a valid one: the ordinary read then waits for the
// rest within the deadline, or reports what is wrong, as for any frame. Plug-ins write their one
// frame as soon as they connect, so it is usually waiting when the connection's task starts;
// taking it here spares arming the deadline and the stop watch and cancelling both again, a
// dozen hand-offs between the service's threads for every incident.
std::optional<base::Result<ipc_client::IpcMessage>> take_waiting_frame(
    ipc_client::IpcSocket& stream) {
  const int fd = stream.native_handle();
  std::array<unsigned char, 5> header{};
  if (::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT) !=
      static_cast<ssize_t>(header.size())) {
    return std::nullopt;
  }
  const std::uint32_t length = ipc_client::detail::decode_length(header.data());
  const std::optional<pellis::vantor::IpcMessageType> type =
      ipc_client::is_valid_message_type(header[4]);
  if (length == 0 || length > ipc_client::MAX_MESSAGE_SIZE || !type) return std::nullopt;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 ||
      static_cast<std::int64_t>(waiting) < static_cast<std::int64_t>(length) + 4) {
    return std::nullopt;
  }
  // Every byte of the frame is in the socket and this task is its only reader: the reads below
  // take them in full.
  ipc_client::IpcMessage message{*type, std::string(length - 1, '\0')};
  if (::recv(fd, header.data(), header.size(), MSG_DONTWAIT) !=
          static_cast<ssize_t>(header.size()) ||
      (length > 1 && ::recv(fd, message.payload.data(), message.payload.size(), MSG_DONTWAIT) !=
                         static_cast<ssize_t>(message.payload.size()))) {
    // Not reached; were it, part of the frame is gone from the stream.
    return base::Result<ipc_client::IpcMessage>(
        base::Error("the frame was not read in full").context("Failed to read message payload"));
  }
  ipc_client::log_received(message);
  return base::Result<ipc_client::IpcMessage>(std::move(message));
}

// One frame within the deadline, or what was written before the server stopped.
asio::awaitable<base::Result<ipc_client::IpcMessage>> read_one_frame(
    ipc_client::IpcSocket& stream, std::chrono::milliseconds read_timeout, ServerStop& stop) {
  if (std::optional<base::Result<ipc_client::IpcMessage>> waiting = take_waiting_frame(stream)) {
    co_return std::move(*waiting);
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, read_timeout);
  bool timed_out = false;
  auto read = co_await (ipc_client::read_message(stream) ||
                        cut_off_reading(stream, deadline, stop.reading, timed_out));
  if (read.index() != 0) {
    co_return base::Error(base::Code::Internal, "Reading the plugin's frame was interrupted");
  }
  base::Result<ipc_client::IpcMessage> message = std::move(std::get<0>(read));
  if (message || !timed_out) co_return message;
  QLOG_WARN("Event plugin sent no message within {} ms, closing connection",
            read_timeout.count());
  co_return base::Error(base::Code::DeadlineExceeded,
                        fmt::format("No message from plugin within {} ms", read_timeout.count()));
}

// Waits until no accepted connection has a frame left to read or store.
asio::awaitable<void> wait_until_settled(const svc::LiveCount& unsettled) {
  if (unsettled.value() == 0) co_return;
  QLOG_INFO("Event IPC server waiting for {} plugin connections to store what they read",
            unsettled.value());
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (unsettled.value() > 0) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown) {
  // A named value: g++ 12 destroys a temporary built inside a co_await expression a second time
  // (here the connection counter's shared state, freed twice when the server stopped).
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
  auto stop = std::make_shared<ServerStop>(app->executor());
  const svc::AcceptEnd end = co_await svc::accept_each(
      listener, shutdown, app->executor(),
      [&](ipc_client::IpcSocket accepted, const asio::any_io_executor& strand) {
        QLOG_DEBUG("New event plugin connected");
        // Counted before the task starts, so the server cannot miss it when it stops.
        svc::LiveCount::Token unsettled = stop->unsettled.enter();
        asio::co_spawn(strand,
                       connection_task(std::move(accepted), app, options, stop,
                                       std::move(unsettled)),
                       [](const std::exception_ptr& e) {
                         if (!e) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           QLOG_ERROR("Error handling event connection: {}", ex.what());
                         }
                       });
      },
      [](const base::Error& error) {
        QLOG_ERROR("Error accepting event connection: {}", error.message());
      });
  if (end == svc::AcceptEnd::Shutdown) {
    QLOG_INFO("Event IPC server received shutdown signal");
  } else {
    QLOG_INFO("Event IPC server stream ended");
  }
  // Plug-ins that connect from here on are refused; those already connected keep the frame
  // they wrote, and the incidents read are stored before the server reports itself stopped.
  boost::system::error_code ignored;
  listener.acceptor().close(ignored);
  stop->reading.close();
  co_await wait_until_settled(stop->unsettled);
  QLOG_INFO("Event IPC server stopped");
}

asio::awaitable<void> connection_task(ipc_client::IpcSocket stream, NotificationAppRef app,
                                      ServerOptions options, ServerStopRef stop,
                                      svc::LiveCount::Token unsettled) {
  svc::LiveCount::Token live = options.connections.enter();
  std::optional<svc::LiveCount::Token> settling(std::move(unsettled));
  base::Status handled =
      co_await handle_connection(stream, std::move(app), options.read_timeout, *stop, settling);
  if (!handled) {
    QLOG_ERROR("Error handling event connection: {}", handled.error().message());
  }
}

asio::awaitable<base::Status> handle_connection(ipc_client::IpcSocket& stream,
                                                NotificationAppRef app,
                                                std::chrono::milliseconds read_timeout,
                                                ServerStop& stop,
                                                std::optional<svc::LiveCount::Token>& unsettled) {
  QLOG_DEBUG("Event plugin connection established");
  CO_ASSIGN_OR_RETURN(ipc_client::IpcMessage message,
                      (co_await read_one_frame(stream, read_timeout, stop)).context(RECEIVE_FAILED));

  switch (message.message_type) {
    case pellis::vantor::IPC_MESSAGE_TYPE_INCIDENT: {
      CO_ASSIGN_OR_RETURN(pellis::Incident incident,
                          decode_payload<pellis::Incident>(message.payload,
                                                           "Failed to decode Incident protobuf"));
      QLOG_INFO("Received incident from plugin: id={}", text::escape_control(incident.id()));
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
                text::escape_control(update.request_id()));
      CO_TRY(co_await exemption::process_exemption_status_update(app, std::move(update)));
      QLOG_DEBUG("Exemption status update processed successfully, connection will close");
      co_return base::Status{};
    }
    case pellis::vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION: {
      // The notice's version is not used: the fetch asks the portal for what changed.
      CO_TRY(decode_payload<pellis::ConfigUpdateNotification>(
          message.payload, "Failed to decode ConfigUpdateNotification protobuf"));
      // Nothing of the plug-in's is left to store: a stopping server need not wait for the
      // portal.
      unsettled.reset();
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
