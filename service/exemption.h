// Exemptions after the request: decisions from a plug-in or from the portal applied to the
// stored incident (with a notice to its user), the periodic status check of every pending
// request, and the monitor that expires approved exemptions when their time comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pellis/exemption.pb.h"
#include "base/async_lock.h"
#include "service/notification_app.h"

namespace exemption {

namespace asio = boost::asio;
using notification_app::NotificationAppRef;

// How often the status checker asks the portal about pending requests.
inline constexpr std::chrono::seconds STATUS_CHECK_INTERVAL{300};

// The expiry monitor's waits.
struct MonitorTimings {
  // Nothing to expire: look again after this long.
  std::chrono::milliseconds idle_wait{std::chrono::seconds(300)};
  // After a database error (reading the next expiry, or expiring it).
  std::chrono::milliseconds retry_wait{std::chrono::seconds(60)};
  // The longest single wait for a future expiry; the next expiry is read again afterwards, so
  // a far expiry never overflows the timer and a changed one is seen within this time.
  std::chrono::milliseconds max_wait{std::chrono::seconds(300)};
};

// "%Y-%m-%d %H:%M:%S UTC", or "timestamp {seconds}" for seconds that form no calendar date.
std::string format_utc(std::int64_t seconds);

// A stored product context (JSON text) as a map; empty unless the text is one JSON object whose
// members are all texts.
std::map<std::string, std::string> parse_product_context(std::string_view json);

// Stores a decision for the incident it names and tells the incident's user about an approval,
// an automatic grant or a denial. Errors: a storage failure, or no stored incident.
asio::awaitable<base::Status> apply_exemption_status_update(NotificationAppRef app,
                                                            pellis::ExemptionStatusUpdate update);

// A plug-in's update: the status range check, the update, then a restart of the expiry monitor.
asio::awaitable<base::Status> process_exemption_status_update(NotificationAppRef app,
                                                              pellis::ExemptionStatusUpdate update);

// Aborts the running expiry monitor and starts a fresh one, so that a new expiry counts at once.
asio::awaitable<void> restart_expiry_monitor(NotificationAppRef app);

// Spawns the expiry monitor and returns its handle at once.
svc::TaskHandle start_exemption_expiry_monitor(NotificationAppRef app,
                                               svc::ShutdownReceiver shutdown);
svc::TaskHandle start_exemption_expiry_monitor(NotificationAppRef app,
                                               svc::ShutdownReceiver shutdown,
                                               MonitorTimings timings);

// The expiry monitor task: until shutdown, waits for the earliest approved expiry and expires it.
asio::awaitable<void> run_exemption_expiry_monitor(NotificationAppRef app,
                                                   svc::ShutdownReceiver shutdown,
                                                   MonitorTimings timings = {});

// Expires one incident's exemption if it is still approved and due, and sends its user the
// updated history entry. Errors: a storage failure.
asio::awaitable<base::Status> process_exemption_expiry(NotificationAppRef app,
                                                       std::string incident_id);

// The status checker's start record, which service start-up writes just before it starts the task
// (here, so the record names this module).
void log_status_checker_start();

// The status checker task: one check at once and every STATUS_CHECK_INTERVAL, until shutdown.
asio::awaitable<void> run_exemption_status_checker(NotificationAppRef app,
                                                   svc::ShutdownReceiver shutdown);
asio::awaitable<void> run_exemption_status_checker(NotificationAppRef app,
                                                   svc::ShutdownReceiver shutdown,
                                                   std::chrono::milliseconds interval);

// One check: every pending request in one portal query, each decision applied in order.
// Errors: reading the pending requests failed (portal failures are logged and end the check).
asio::awaitable<base::Status> check_exemption_statuses(NotificationAppRef app);

}  // namespace exemption
