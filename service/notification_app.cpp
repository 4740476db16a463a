#include "service/notification_app.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/channel_error.hpp>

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
      assets_update(ex, false),
      executor_(ex) {}

bool is_auth_failure(const base::Error& error) {
  std::string text = error.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* marker : {"401", "unauthorized", "403", "forbidden"}) {
    if (text.find(marker) != std::string::npos) return true;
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

}  // namespace notification_app
