/*
 * Carries an exemption from decision to expiry. Decisions arrive through
 * process_exemption_status_update or from the portal query in check_exemption_statuses. Both go
 * through apply_exemption_status_update, which stores the decision first and only then tries to
 * show the user a notice. Expiry runs in a separate task, where run_exemption_expiry_monitor
 * repeats monitor_cycle and process_exemption_expiry writes the change. The tasks share the app's
 * database, which they use in short steps and release before network, UI or timer waits. The
 * running monitor's handle sits behind a lock in the app, so restart_expiry_monitor can replace
 * it.
 */
#include "service/exemption.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "proto/names.h"
#include "service/db.h"
#include "service/incident.h"
#include "service/portal_client.h"
#include "service/ui_client.h"
#include "ui.pb.h"

namespace exemption {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view EXPIRED_JUSTIFICATION = "Exemption has expired";
// Goes into the decision notice together with the auto-dismiss flag; the expiry path sends a
// history entry instead and does not use it.
constexpr std::int32_t EXEMPTION_NOTICE_DISMISS_SECONDS = 30;

// Whole seconds since 1970, the same unit as the stored expiries, so process_exemption_expiry can
// compare the two directly. The fraction of the current second is dropped.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The status as the portal and plug-ins mean it: anything outside the schema's values counts as
// unspecified.
pellis::ExemptionStatus effective_status(std::int32_t raw) {
  // The unsigned cast lets one comparison reject both ends of the range: -1 becomes 4294967295 and
  // fails the test just as 6 does.
  const auto value = static_cast<std::uint32_t>(raw);
  return value <= 5 ? static_cast<pellis::ExemptionStatus>(value)
                    : pellis::EXEMPTION_STATUS_UNSPECIFIED;
}

std::string_view status_name(pellis::ExemptionStatus status) {
  return proto::exemption_status_name(static_cast<int>(status));
}

// The timer runs on the executor of the awaiting coroutine, so no thread is blocked. A cancelled
// wait throws out of here, which is how monitor_cycle is unwound from a long sleep when a shutdown
// or an abort arrives.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The pop-up notice of a decision, built while the caller holds the database.
base::Result<ui::AlertDisplayInfo> build_decision_notice(db::Database& database,
                                                         const db::EventDetails& row,
                                                         pellis::ExemptionStatus status,
                                                         const std::string& reason) {
  // The caller has already filtered out pending, unspecified and expired, so everything left
  // except a denial is a grant and gets the approval texts and icon.
  const bool approved = status != pellis::EXEMPTION_STATUS_DENIED;
  // The three lookups form a chain: the row names the template, and the template names the brand
  // and holds the encoded config. Each failure is logged here with its own identifiers and then
  // returned, and the caller reacts by dropping only the notice, not the decision.
  auto templ = db::get_event_template(database, row.template_id, row.event_name);
  if (!templ) {
    QLOG_ERROR(
        "Failed to get event template for incident {} (template: {}, event_type: {}, "
        "event_name: {}): {}",
        text::escape_control(row.incident_id), text::escape_control(row.template_id),
        row.event_type, text::escape_control(row.event_name), templ.error().message());
    return std::move(templ).error();
  }
  auto brand = db::get_brand_profile(database, templ->brand_profile_id);
  if (!brand) {
    QLOG_ERROR("Failed to get brand profile {} for incident {}: {}",
               text::escape_control(templ->brand_profile_id), text::escape_control(row.incident_id),
               brand.error().message());
    return std::move(brand).error();
  }
  auto config = incident::decode_event_config(templ->event_config_data);
  if (!config) {
    QLOG_ERROR("Failed to decode EventConfig for incident {} (template: {}): {}",
               text::escape_control(row.incident_id), text::escape_control(row.template_id),
               config.error().message());
    return std::move(config).error();
  }

  // Built entirely from values already loaded, so nothing below can fail and the caller never
  // receives a half-filled notice.
  ui::AlertDisplayInfo notice;
  notice.set_incident_id(row.incident_id);
  notice.set_product_type(row.product_type);
  notice.set_exemption_update_notification(true);
  notice.set_timestamp(row.timestamp);
  notice.set_company_name(brand->company_name);
  notice.set_logo_path(paths::asset_file_path(brand->logo_path));
  notice.set_theme_color(brand->theme_color);
  notice.set_message_title(approved ? "i18n::ui.exemption_approved_title"
                                    : "i18n::ui.exemption_denied_title");
  // An approval shows a fixed message key. A denial shows the reason as it came with the update,
  // which is an empty text when the update had none.
  notice.set_message_body(approved ? std::string("i18n::ui.exemption_approved_message") : reason);
  notice.set_icon_path(paths::asset_file_path(approved ? "approved.png" : "denied.png"));
  // Type, placement and priority follow the event's own configuration, while the settings below
  // are fixed for decision notices: no new exemption request, no feedback, and dismissal after a
  // set time.
  notice.set_popup_type(config->popup_type());
  notice.set_popup_placement(config->popup_placement());
  notice.set_priority(config->priority());
  notice.set_exemption_allowed(false);
  notice.set_feedback_allowed(false);
  notice.set_feedback_max_length(0);
  notice.set_auto_dismiss_enabled(true);
  notice.set_auto_dismiss_seconds(EXEMPTION_NOTICE_DISMISS_SECONDS);
  notice.set_event_name(row.event_name);
  return notice;
}

// The history entry of an expired incident, built while the caller holds the database.
base::Result<ui::EventDisplayInfo> build_expired_entry(db::Database& database,
                                                       const db::EventDetails& row,
                                                       pellis::Locale locale) {
  // Unlike build_decision_notice, the steps here do not log. Their errors go back to
  // process_exemption_expiry, which writes one warning for whichever step failed.
  ASSIGN_OR_RETURN(db::EventTemplate templ,
                   db::get_event_template(database, row.template_id, row.event_name));
  ASSIGN_OR_RETURN(pellis::EventConfig config,
                   incident::decode_event_config(templ.event_config_data)
                       .context("Failed to decode EventConfig from database"));
  // Has to come before the config is moved into the details below, because the localized content
  // is selected from that config.
  ASSIGN_OR_RETURN(pellis::MessageContent content,
                   incident::select_localized_content(config, locale, row.parameters));

  incident::ResolvedEventDetails details;
  details.event_config = std::move(config);
  details.brand_profile_id = templ.brand_profile_id;
  details.content = std::move(content);
  // Set to false whatever the event's configuration says, since this entry describes an exemption
  // that has just ended.
  details.exemption_allowed = false;
  return incident::make_event_display_info(row, details);
}

// One cycle of the expiry monitor: read the earliest expiry, wait for it (at most
// `timings.max_wait`) and expire it.
asio::awaitable<void> monitor_cycle(NotificationAppRef app, MonitorTimings timings) {
  // Only the read happens under the database. The result is taken out by value, so the database is
  // free during the sleep that may follow.
  auto read_next = [](db::Database& database) { return db::get_next_exemption_expiry(database); };
  base::Result<std::optional<std::pair<std::string, std::int64_t>>> next =
      co_await app->database->with(read_next);
  if (!next) {
    QLOG_ERROR("Failed to get next exemption expiry: {}", next.error().message());
    co_await sleep_for(timings.retry_wait);
    co_return;
  }
  if (!next->has_value()) {
    QLOG_DEBUG("No exemptions with expiry timestamps found, checking again in 5 minutes");
    co_await sleep_for(timings.idle_wait);
    co_return;
  }
  // The first star opens the result and the second the optional; both were checked above. The pair
  // is copied, so the identifier stays valid across the waits below.
  const auto [incident_id, expiry] = **next;
  // One clock reading serves both the whole-second comparison and the exact sleep below, so the
  // two cannot disagree about which side of the expiry we are on.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string rendered = format_utc(expiry);

  // An expiry equal to the current second counts as reached and takes the other branch, so a wait
  // is entered only with at least one second of difference.
  if (expiry > now_s) {
    // Saturates instead of overflowing when the clock stands before 1970.
    std::int64_t remaining_s = 0;
    if (__builtin_sub_overflow(expiry, now_s, &remaining_s)) {
      remaining_s = std::numeric_limits<std::int64_t>::max();
    }
    QLOG_INFO("Waiting {}s for exemption {} to expire at {} (timestamp: {})", remaining_s,
              text::escape_control(incident_id), rendered, expiry);
    // With the default cap of 300 seconds, 301 remaining seconds mean a sleep of 300 and a new
    // read, while exactly 300 are waited out in one go. A cap below one second truncates to 0, so
    // a future expiry is then approached in steps of the cap.
    const auto max_wait_s =
        std::chrono::duration_cast<std::chrono::seconds>(timings.max_wait).count();
    if (remaining_s > max_wait_s) {
      // Re-read when the cap ends: the expiry may have changed meanwhile.
      co_await sleep_for(timings.max_wait);
      co_return;
    }
    // Until the expiry second itself, not a whole second from a truncated "now".
    const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(expiry));
    // For an expiry at second 1000 and a clock at 997.4 the sleep is 2600 ms, although the log
    // says 3 s. Rounding up matters: waking a fraction early would still read second 999 and find
    // the exemption not yet due. The subtraction is done only after the cap check, since a far
    // expiry could overflow the clock's finer unit.
    co_await sleep_for(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    QLOG_INFO("Exemption {} has now expired, processing expiry", text::escape_control(incident_id));
  } else {
    QLOG_INFO("Exemption {} already expired (expired at: {}), processing now",
              text::escape_control(incident_id), rendered);
  }
  // The row may have changed during the sleep, so this call checks status and time again instead
  // of relying on what was read above. An exemption that is gone or no longer due comes back as
  // success and leads straight to the next cycle.
  base::Status processed = co_await process_exemption_expiry(app, incident_id);
  if (!processed) {
    QLOG_ERROR("Failed to process exemption expiry for {}: {}", text::escape_control(incident_id),
               processed.error().message());
    // The row is still approved and due: without a pause the next cycle would retry at once.
    co_await sleep_for(timings.retry_wait);
  }
}

}  // namespace

// Works by integer arithmetic alone, so it handles dates before 1970 and does not depend on the
// platform's time functions or the local time zone.
std::string format_utc(std::int64_t seconds) {
  // Days and seconds of the day, rounded towards minus infinity.
  std::int64_t days = seconds / 86400;
  // Division in C++ rounds towards zero, so a negative input leaves a negative rest. For -1 the
  // days are 0 and the rest is -1; the correction below makes them -1 and 86399, which is
  // 1969-12-31 23:59:59.
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  // The calendar repeats every 146097 days, which is 400 years. Subtracting 146096 from a negative
  // count first makes the division round down. Day 0 of 1970 gives 719468 and therefore era 4.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Year within the era, 0 to 399. The terms take the leap days out of the count before dividing
  // by 365. For 1970-01-01 the day of the era is 135080, so (135080 - 92 + 3 - 0) / 365 gives 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years are counted from March here, so the leap day falls at the very end and the month lengths
  // follow one formula. Day 306 of such a year gives month index 10, which maps to January, and
  // day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year but belong to the next civil one, hence the
  // extra 1: 369 + 4 * 400 + 1 is 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The years a calendar type of the standard library can hold.
  if (year < -32767 || year > 32767) return fmt::format("timestamp {}", seconds);
  // The sign is written separately so that the zero padding applies to the digits alone: year -5
  // becomes "-0005" rather than "-005".
  return fmt::format("{}{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year < 0 ? "-" : "",
                     year < 0 ? -year : year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
}

std::map<std::string, std::string> parse_product_context(std::string_view json) {
  std::map<std::string, std::string> out;
  // With exceptions turned off, malformed text yields a discarded value. That is not an object, so
  // the check below covers broken input as well as arrays, numbers and null.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items()) {
    // One member of another type discards what was collected so far: {"a":"x","b":1} gives an
    // empty map, not a map holding only "a".
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

asio::awaitable<base::Status> apply_exemption_status_update(NotificationAppRef app,
                                                            pellis::ExemptionStatusUpdate update) {
  // A reference into the by-value parameter, which lives in the coroutine frame and therefore
  // survives the suspensions below. The update must not be moved from while this name is in use.
  const std::string& incident_id = update.incident_id();
  const pellis::ExemptionStatus status = effective_status(update.exemption_status());
  // Relies on the schema's numbering, where unspecified and pending lie below approved. These
  // leave the stored row untouched and count as success, as do out-of-range values, which
  // effective_status has already turned into unspecified.
  if (status < pellis::EXEMPTION_STATUS_APPROVED) {
    QLOG_DEBUG("Incident {} still pending or unspecified (status: {}), skipping update",
               text::escape_control(incident_id), status_name(status));
    co_return base::Status{};
  }
  QLOG_INFO("Updating incident {} exemption status to {}", text::escape_control(incident_id),
            status_name(status));

  // Absence is kept apart from zero: a missing timestamp reaches the database as no value, while a
  // timestamp of 0 seconds is a real expiry in 1970. Fractions of a second in the message are
  // dropped.
  std::optional<std::int64_t> expiry;
  if (update.has_exemption_expiry_timestamp()) {
    expiry = update.exemption_expiry_timestamp().seconds();
  }
  QLOG_DEBUG("Extracted exemption_expiry_timestamp for incident {}: {}",
             text::escape_control(incident_id),
             expiry ? fmt::format("Some({})", *expiry) : std::string("None"));
  if (expiry) {
    QLOG_INFO("Exemption for {} is valid until {} (timestamp: {})",
              text::escape_control(incident_id), format_utc(*expiry), *expiry);
  } else {
    QLOG_DEBUG("No exemption_expiry_timestamp set for incident {}",
               text::escape_control(incident_id));
  }

  const std::string reason = update.has_reason() ? update.reason() : std::string();
  // Capturing by reference works because the awaited call finishes before this coroutine goes on,
  // and the captured locals stay alive in its frame until then.
  auto update_status = [&](db::Database& database) {
    return db::update_exemption_status(database, incident_id, status, reason, expiry);
  };
  base::Result<std::optional<db::EventDetails>> updated =
      co_await app->database->with(update_status);
  if (!updated) {
    QLOG_ERROR("Failed to update database for incident {}: {}", text::escape_control(incident_id),
               updated.error().message());
    co_return std::move(updated).error();
  }
  // The statement ran but matched no row. This is reported as an error of its own, so
  // process_exemption_status_update does not restart the monitor for an incident that is not
  // stored.
  if (!updated->has_value()) {
    QLOG_WARN("No event found with incident_id: {} during exemption status update",
              text::escape_control(incident_id));
    co_return base::Error(base::Code::NotFound, fmt::format("No event found with incident_id: {}",
                                                            text::escape_control(incident_id)));
  }
  const db::EventDetails& row = **updated;
  // An expired status is stored like any other, but it has no decision notice.
  if (status == pellis::EXEMPTION_STATUS_EXPIRED) co_return base::Status{};

  auto build_notice = [&](db::Database& database) {
    return build_decision_notice(database, row, status, reason);
  };
  // From here on the decision is stored, so failures no longer change the result. Returning an
  // error would make process_exemption_status_update report the update as failed and skip the
  // monitor restart it needs.
  base::Result<ui::AlertDisplayInfo> notice = co_await app->database->with(build_notice);
  if (!notice) {
    QLOG_WARN("Failed to create alert for incident {}, skipping UI notification: {}",
              text::escape_control(incident_id), notice.error().message());
    co_return base::Status{};
  }
  QLOG_INFO("Sending exemption update alert to UI: {}", proto::debug_string(*notice));
  // A false result means that the user has no connected UI. That is an ordinary state, logged at
  // info level and not retried here.
  if (co_await ui_client::send_alert_to_user(app, row.user_id, *notice)) {
    QLOG_INFO("Successfully sent exemption status update to UI for incident {}",
              text::escape_control(incident_id));
  } else {
    QLOG_INFO(
        "Exemption status update created for incident {} but UI client not connected for "
        "user {}",
        text::escape_control(incident_id), text::escape_control(row.user_id));
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> process_exemption_status_update(
    NotificationAppRef app, pellis::ExemptionStatusUpdate update) {
  const std::int32_t raw = update.exemption_status();
  QLOG_INFO("Processing exemption status update for incident: {} (status: {})",
            text::escape_control(update.incident_id()), raw);
  // Stricter than apply_exemption_status_update, which silently skips unknown values: here the
  // sender gets an error. The unsigned comparison also catches negative numbers.
  if (static_cast<std::uint32_t>(raw) >= 6) {
    QLOG_ERROR("Invalid exemption status {} for incident {}", raw,
               text::escape_control(update.incident_id()));
    co_return base::Error(base::Code::InvalidArgument,
                          fmt::format("Invalid exemption status: {}", raw));
  }
  // Copied before the update is moved into the call below, because the error message still needs
  // it afterwards.
  const std::string incident_id = update.incident_id();
  base::Status applied = co_await apply_exemption_status_update(app, std::move(update));
  if (!applied) {
    QLOG_ERROR("Failed to process exemption status update for incident {}: {}",
               text::escape_control(incident_id), applied.error().message());
    co_return applied;
  }
  // Reached after a successful update only. The running monitor may be asleep until a later expiry
  // than the one just stored, and a fresh one reads the earliest expiry again.
  co_await restart_expiry_monitor(app);
  co_return base::Status{};
}

asio::awaitable<void> restart_expiry_monitor(NotificationAppRef app) {
  std::optional<svc::ShutdownSender> sender;
  {
    // The sender is copied out and this lock released before the monitor's lock is taken, so the
    // two are never held together here.
    auto stored = co_await app->shutdown_sender.lock();
    sender = *stored;
  }
  if (!sender) {
    QLOG_WARN("Shutdown signal sender not set, cannot restart exemption expiry monitor");
    co_return;
  }
  {
    // Held across both the abort and the replacement. Two restarts at the same time therefore run
    // one after the other, and the second aborts the monitor the first has just stored instead of
    // losing its handle.
    auto monitor = co_await app->expiry_monitor.lock();
    if (monitor->has_value()) {
      QLOG_DEBUG("Canceling existing exemption expiry monitor task");
      (*monitor)->abort();
    }
    // The new monitor's handle is kept only to abort it; nobody awaits a restarted monitor.
    *monitor = start_exemption_expiry_monitor(app, sender->subscribe());
  }
  QLOG_INFO("Restarted exemption expiry monitor task");
}

svc::TaskHandle start_exemption_expiry_monitor(NotificationAppRef app,
                                               svc::ShutdownReceiver shutdown) {
  return start_exemption_expiry_monitor(std::move(app), std::move(shutdown), MonitorTimings{});
}

svc::TaskHandle start_exemption_expiry_monitor(NotificationAppRef app,
                                               svc::ShutdownReceiver shutdown,
                                               MonitorTimings timings) {
  QLOG_INFO("Starting exemption expiry monitor task");
  // Fetched before the call below, since that call moves the app reference away and the order in
  // which arguments are evaluated is not fixed.
  auto ex = app->executor();
  return svc::spawn_task(ex,
                         run_exemption_expiry_monitor(std::move(app), std::move(shutdown), timings),
                         "exemption expiry monitor",
                         [](const std::string& text) { QLOG_ERROR("{}", text); });
}

asio::awaitable<void> run_exemption_expiry_monitor(NotificationAppRef app,
                                                   svc::ShutdownReceiver shutdown,
                                                   MonitorTimings timings) {
  for (;;) {
    // The first side to finish wins and the other is cancelled, so a shutdown interrupts even a
    // long sleep inside the cycle. Index 0 is a finished cycle and index 1 a received shutdown,
    // and a new cycle starts with a new wait for the broadcast.
    auto outcome = co_await (monitor_cycle(app, timings) || shutdown.recv());
    // An abort (a restart replaces this monitor) ends the wait for the broadcast as well; that
    // monitor goes without a record, only the shutdown has one.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (outcome.index() == 1) {
      QLOG_INFO("Exemption expiry monitor: Received shutdown signal, exiting");
      co_return;
    }
  }
}

asio::awaitable<base::Status> process_exemption_expiry(NotificationAppRef app,
                                                       std::string incident_id) {
  QLOG_INFO("Processing exemption expiry for incident: {}", text::escape_control(incident_id));
  // Status and time are tested and the row changed in one database step, with the clock read
  // inside it. A decision stored since the monitor's last read is therefore respected instead of
  // being overwritten.
  auto expire_if_due = [&](db::Database& database) {
    return db::expire_exemption_if_due(database, incident_id, now_seconds());
  };
  base::Result<db::ExpiryResult> expired = co_await app->database->with(expire_if_due);
  if (!expired) {
    QLOG_ERROR("Failed to update exemption status to Expired for incident {}: {}",
               text::escape_control(incident_id), expired.error().message());
    co_return std::move(expired).error();
  }
  switch (expired->outcome) {
    // Neither this case nor the next is an error, because nothing is left to expire. Returning
    // success also spares the monitor its retry pause.
    case db::ExpiryOutcome::NotFound:
      QLOG_WARN("No event found with incident_id: {} during exemption expiry",
                text::escape_control(incident_id));
      co_return base::Status{};
    case db::ExpiryOutcome::NoLongerDue:
      QLOG_DEBUG("Exemption {} is no longer approved and due, leaving it unchanged",
                 text::escape_control(incident_id));
      co_return base::Status{};
    case db::ExpiryOutcome::Expired:
      break;
  }
  // The row is taken out only after the switch has ruled out the other two outcomes, so the
  // dereference depends on the check above.
  const db::EventDetails row = std::move(*expired->row);
  QLOG_INFO("Successfully updated incident {} to Expired status",
            text::escape_control(incident_id));

  // Read between the two database steps, so the database is not held while the locale is fetched.
  const pellis::Locale locale = co_await notification_app::read_current_locale(*app);
  auto build_entry = [&](db::Database& database) {
    return build_expired_entry(database, row, locale);
  };
  base::Result<ui::EventDisplayInfo> entry = co_await app->database->with(build_entry);
  // The expiry is already stored, so a failed entry costs only the live update. An error here
  // would make the monitor pause as if the expiry itself had failed.
  if (!entry) {
    QLOG_WARN("Failed to convert event to display info for incident {}: {}",
              text::escape_control(incident_id), entry.error().message());
    co_return base::Status{};
  }

  // Wraps the single entry in the response type used for event lists. The incremental flag marks
  // it as an addition to what the UI holds, and no further page is announced.
  ui::GetEventsResponse response;
  response.set_success(true);
  response.set_has_more(false);
  response.set_error("");
  response.set_incremental(true);
  *response.add_events() = *entry;
  QLOG_INFO("Sending incremental update to UI for expired incident {} (user: {})",
            text::escape_control(incident_id), text::escape_control(row.user_id));
  QLOG_DEBUG("EventDisplayInfo for {}: exemption_status={}, exemption_expiry_timestamp={}",
             text::escape_control(incident_id), static_cast<int>(entry->exemption_status()),
             entry->exemption_expiry_timestamp());
  QLOG_INFO(
      "GetEventsResponse for expired incident {}: success={}, has_more={}, incremental={}, "
      "event_count={}",
      text::escape_control(incident_id), response.success(), response.has_more(),
      response.incremental(), response.events_size());
  if (co_await ui_client::send_events_response(app, row.user_id, response)) {
    QLOG_INFO("Successfully sent incremental update to UI for expired incident {}",
              text::escape_control(incident_id));
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> check_exemption_statuses(NotificationAppRef app) {
  pellis::ExemptionStatusRequest request;
  {
    // The lock covers reading and copying the pending incidents into the request and ends with
    // this block, so the database is free during the portal call.
    auto database = co_await app->database->lock();
    auto pending = db::get_pending_exemption_incidents(*database);
    if (!pending) co_return std::move(pending).error().context("Failed to get pending incidents");
    for (const auto& [incident_id, context] : *pending) {
      pellis::ExemptionStatusQueryRecord* record = request.add_records();
      record->set_incident_id(incident_id);
      // A context that cannot be parsed adds nothing, and the incident is still queried by its
      // identifier alone.
      for (auto& [key, value] : parse_product_context(context)) {
        (*record->mutable_product_context())[key] = std::move(value);
      }
    }
  }
  if (request.records_size() == 0) {
    QLOG_DEBUG("No pending exemption incidents to check");
    co_return base::Status{};
  }
  QLOG_INFO("Checking exemption status for {} pending incidents", request.records_size());
  QLOG_DEBUG("Processing {} incident records", request.records_size());

  auto response = co_await portal_client::fetch_exemption_status(app->portal, std::move(request));
  if (!response) {
    // Must run before the error is moved from on the next line. It gets the original error,
    // without the added context.
    co_await notification_app::handle_auth_failure(app, response.error());
    base::Error error = std::move(response).error().context("Failed to get exemption status from Ferrow");
    QLOG_ERROR("Error processing exemption batch: {}", error.chain());
    co_return base::Status{};
  }
  QLOG_DEBUG("Processing {} exemption status updates from response", response->items_size());
  if (response->items_size() == 0) {
    QLOG_DEBUG("No exemption status updates to process");
    co_return base::Status{};
  }
  for (const pellis::ExemptionStatusUpdate& item : response->items()) {
    // The item is passed as a copy, so its identifier is still there for the log. One failed
    // update does not stop the others. The monitor is not restarted on this path; it finds a new
    // expiry at its next read.
    base::Status applied = co_await apply_exemption_status_update(app, item);
    if (!applied) {
      QLOG_ERROR("Failed to process exemption status update for incident {}: {}",
                 text::escape_control(item.incident_id()), applied.error().message());
    }
  }
  co_return base::Status{};
}

void log_status_checker_start() {
  QLOG_INFO("Starting exemption status checker task (interval: {} seconds)",
            STATUS_CHECK_INTERVAL.count());
}

asio::awaitable<void> run_exemption_status_checker(NotificationAppRef app,
                                                   svc::ShutdownReceiver shutdown) {
  co_await run_exemption_status_checker(std::move(app), std::move(shutdown),
                                        STATUS_CHECK_INTERVAL);
}

asio::awaitable<void> run_exemption_status_checker(NotificationAppRef app,
                                                   svc::ShutdownReceiver shutdown,
                                                   std::chrono::milliseconds interval) {
  asio::steady_timer schedule(co_await asio::this_coro::executor);
  // Each tick is due `interval` after the previous one was due; ticks missed during a long
  // check come at once, one after another, until the schedule has caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    schedule.expires_at(due);
    // The tuple form hands a timer error back as a value instead of throwing it. Shutdown is
    // awaited only here, so a check in progress runs to its end before the task exits.
    auto woke = co_await (schedule.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          shutdown.recv());
    if (woke.index() == 1) {
      QLOG_INFO("Exemption status checker: Received shutdown signal, exiting");
      co_return;
    }
    // Advanced from the previous due time, not from now. With 300 s between ticks and a first
    // check lasting 700 s, the ticks for 300 and 600 follow at once and the next one waits until
    // 900.
    due += interval;
    base::Status checked = co_await check_exemption_statuses(app);
    if (!checked) {
      QLOG_ERROR("Exemption status checker: Failed to check/update statuses: {}",
                 checked.error().message());
    }
  }
}

}  // namespace exemption
