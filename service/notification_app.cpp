#include "service/notification_app.h"

#include <boost/asio/experimental/channel_error.hpp>

#include "base/text.h"
#include "logger/logger.h"

namespace notification_app {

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
      executor_(ex) {}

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
    ipc_client::IpcMessage request;
    request.message_type = pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST;
    FrameQueue& queue = ***sender;
    if (queue.try_send(boost::system::error_code{}, std::move(request))) {
      QLOG_INFO("Sent RefreshAuthInfoRequest to VANTOR to refresh JWT");
    } else {
      QLOG_ERROR("Failed to send RefreshAuthInfoRequest to VANTOR: {}",
                 queue.is_open() ? "no available capacity" : "channel closed");
    }
  } else {
    QLOG_WARN("Cannot send RefreshAuthInfoRequest - VANTOR not connected");
  }
}

asio::awaitable<void> restart_expiry_monitor(NotificationAppRef app, MonitorStarter start_monitor) {
  std::optional<svc::ShutdownSender> sender;
  {
    auto g = co_await app->shutdown_sender.lock();
    sender = *g;
  }
  if (!sender) co_return;
  auto monitor = co_await app->expiry_monitor.lock();
  if (monitor->has_value()) (*monitor)->abort();
  svc::ShutdownReceiver receiver = sender->subscribe();
  *monitor = start_monitor(app, std::move(receiver));
}

}  // namespace notification_app
