#include "service/notification_app.h"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "logger/logger.h"

namespace notification_app {

using namespace asio::experimental::awaitable_operators;

FrameQueueRef make_frame_queue(const asio::any_io_executor& ex) {
  return std::make_shared<FrameQueue>(ex, QUEUE_CAPACITY);
}

NotificationApp::NotificationApp(const asio::any_io_executor& ex, DatabaseRef database_ref,
                                 portal_client::PortalClientRef portal_ref)
    : database(std::move(database_ref)),
      portal(std::move(portal_ref)),
      ui_sessions(ex),
      vantor_sender(ex),
      session_users(ex),
      features(ex, 0),
      current_locale(ex, pellis::LOCALE_EN_US),
      expiry_monitor(ex),
      shutdown_sender(ex),
      token_refresh_task(ex),
      assets_update(ex, false),
      executor_(ex) {}

asio::awaitable<pellis::Locale> read_current_locale(NotificationApp& app) {
  auto current = co_await app.current_locale.lock();
  co_return *current;
}

std::optional<std::string_view> try_queue_refresh_request(FrameQueue& queue) {
  ipc_client::IpcMessage request;
  request.message_type = pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST;
  if (queue.try_send(boost::system::error_code{}, std::move(request))) return std::nullopt;
  return queue.is_open() ? "no available capacity" : "channel closed";
}

const char* queued_text(Queued q) {
  return q == Queued::Closed ? "channel closed" : "queue full";
}

asio::awaitable<Queued> queue_frame_bounded(FrameQueue& queue, ipc_client::IpcMessage frame,
                                            std::chrono::milliseconds max_wait) {
  // A failed try_send leaves the frame with the caller.
  if (queue.try_send(boost::system::error_code{}, std::move(frame))) co_return Queued::Yes;
  if (!queue.is_open()) co_return Queued::Closed;
  if (max_wait.count() <= 0) co_return Queued::Full;
  asio::steady_timer deadline(co_await asio::this_coro::executor, max_wait);
  auto sent = queue.async_send(boost::system::error_code{}, std::move(frame),
                                asio::as_tuple(asio::use_awaitable));
  auto timed_out = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto result = co_await (std::move(sent) || std::move(timed_out));
  if (result.index() == 1) co_return Queued::Full;
  auto [ec] = std::get<0>(result);
  co_return ec ? Queued::Closed : Queued::Yes;
}

bool is_auth_failure(const base::Error& error) {
  // The reply's own status decides wherever there was one: a URL, a body or a transport error
  // that happens to hold "401" or "forbidden" is no authorisation failure.
  if (error.code() == base::Code::Unauthenticated || error.code() == base::Code::PermissionDenied) {
    return true;
  }
  if (error.http_status() != 0 || error.code() != base::Code::Unknown) return false;
  const std::string lowered = text::ascii_lower(error.message());
  for (const char* marker : {"401", "unauthorized", "403", "forbidden"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<void> handle_auth_failure(NotificationAppRef app, base::Error error) {
  if (!is_auth_failure(error)) co_return;
  co_await portal_client::clear_http_client(app->portal);

  auto sender = co_await app->vantor_sender.lock();
  if (sender->has_value()) {
    if (auto failed = try_queue_refresh_request(***sender)) {
      QLOG_ERROR("Failed to send RefreshAuthInfoRequest to VANTOR: {}", *failed);
    } else {
      QLOG_INFO("Sent RefreshAuthInfoRequest to VANTOR to refresh JWT");
    }
  } else {
    QLOG_WARN("Cannot send RefreshAuthInfoRequest - VANTOR not connected");
  }
}

}  // namespace notification_app
