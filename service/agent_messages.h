// What the service does with the agent's messages: credentials (feature bits, the session's
// user, portal credentials, the configuration fetch, the token refresh), and the chart history
// and live measurements passed on to the desktop program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "service/notification_app.h"

namespace notification_app {

// Applies one credentials message. Every failure is logged and absorbed.
asio::awaitable<void> handle_portal_auth_info(NotificationAppRef app, pellis::vantor::PortalAuthInfo info);

// Passes the agent's chart history to the first desktop connection.
asio::awaitable<void> handle_analytics_response(NotificationAppRef app,
                                                pellis::vantor::GetAnalyticsDataResponse response);

// Sends the chart sample of one measurement snapshot to every desktop connection.
asio::awaitable<void> handle_analytics_measurement(
    NotificationAppRef app, pellis::vantor::AnalyticsMeasurementSnapshot snapshot);

// The chart sample of a snapshot: usages and Wi-Fi quality (0 when absent), and whether Wi-Fi
// and the internet are connected.
pellis::vantor::AnalyticsChartData chart_data_from_snapshot(
    const pellis::vantor::AnalyticsMeasurementSnapshot& snapshot);

}  // namespace notification_app
