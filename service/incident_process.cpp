/*
 * Takes an incident from an event plug-in through two database steps, first storing it as a
 * history row and then building its pop-up notice, and sends the notice to the desktop. The event
 * type is resolved before either step, so an incident without one leaves no row and no notice. The
 * store step's answer steers the rest: a duplicate ends the work there, while a storage error is
 * kept aside and returned only after the notice has been attempted. Failing to build the notice,
 * or finding no connected desktop, is logged and does not change the returned status.
 */
#include "service/incident_process.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "proto/names.h"
#include "service/incident.h"
#include "service/ui_client.h"

namespace incident {

namespace {

// Tied to the history entry's limit, so the pop-up and the history page fall back to the same 512.
constexpr std::int32_t DEFAULT_FEEDBACK_MAX_LENGTH = DEFAULT_JUSTIFICATION_MAX_LENGTH;

// The event type, its name and the timestamp are passed in because the caller has already resolved
// them; the other values are copied from the incident, except the exemption status, which starts
// as unspecified.
db::EventDetails stored_row(const pellis::Incident& incident, std::int32_t event_type,
                            std::string event_name, std::int64_t timestamp) {
  db::EventDetails row;
  row.incident_id = incident.id();
  row.user_id = incident.user_id();
  row.device_id = incident.device_id();
  row.product_type = incident.product_type();
  row.event_type = event_type;
  row.event_name = std::move(event_name);
  row.template_id = incident.template_id();
  row.timestamp = timestamp;
  row.action = incident.action();
  row.confidence = incident.confidence();
  row.parameters = {incident.parameters().begin(), incident.parameters().end()};
  row.product_context = {incident.product_context().begin(), incident.product_context().end()};
  row.exemption_status = pellis::EXEMPTION_STATUS_UNSPECIFIED;
  return row;
}

}  // namespace

// Each lookup depends on the one before: the event type's name is the fallback for finding the
// template, and the resolved template names the brand profile. The first failure is returned at
// once, so a missing brand profile also means no notice.
base::Result<ui::AlertDisplayInfo> create_alert_display_info(db::Database& database,
                                                             const pellis::Incident& incident,
                                                             pellis::Locale locale) {
  ASSIGN_OR_RETURN(auto event_type, proto::incident_event_type_name(incident));
  const Parameters parameters(incident.parameters().begin(), incident.parameters().end());
  ASSIGN_OR_RETURN(ResolvedEventDetails details,
                   get_event_details(database, incident.template_id(), event_type.second,
                                     parameters, locale, incident.action()));
  ASSIGN_OR_RETURN(db::BrandProfileInfo brand,
                   db::get_brand_profile(database, details.brand_profile_id));

  const pellis::EventConfig& config = details.event_config;
  const pellis::MessageContent& content = details.content;
  ui::AlertDisplayInfo notice;
  notice.set_incident_id(incident.id());
  notice.set_product_type(incident.product_type());
  notice.set_exemption_update_notification(false);
  notice.set_timestamp(incident.has_timestamp() ? incident.timestamp().seconds() : 0);
  notice.set_company_name(brand.company_name);
  notice.set_logo_path(paths::asset_file_path(brand.logo_path));
  notice.set_theme_color(brand.theme_color);
  notice.set_message_title(content.title());
  notice.set_message_body(content.body());
  notice.set_help_url(content.help_url());
  notice.set_icon_path(paths::asset_file_path(content.icon_file_name()));
  notice.set_popup_type(config.popup_type());
  notice.set_popup_placement(config.popup_placement());
  notice.set_priority(config.priority());
  notice.set_exemption_allowed(details.exemption_allowed);
  if (config.has_feedback_config()) {
    const pellis::FeedbackConfig& feedback = config.feedback_config();
    // Feedback is refused only when both settings are NONE. With NONE on block but another value
    // on alert, it is allowed.
    notice.set_feedback_allowed(!(feedback.feedback_on_block() == pellis::USER_ACTION_TYPE_NONE &&
                                  feedback.feedback_on_alert() == pellis::USER_ACTION_TYPE_NONE));
    // A limit of 0 or below counts as not set: 0 or -5 gives 512, while 1 is kept as it is.
    notice.set_feedback_max_length(feedback.max_feedback_length() >= 1
                                       ? feedback.max_feedback_length()
                                       : DEFAULT_FEEDBACK_MAX_LENGTH);
  } else {
    notice.set_feedback_allowed(false);
    notice.set_feedback_max_length(DEFAULT_FEEDBACK_MAX_LENGTH);
  }
  // Without an auto-dismiss configuration, protobuf returns the default message here, so the
  // notice gets false and 0 seconds.
  notice.set_auto_dismiss_enabled(config.auto_dismiss_config().enabled());
  notice.set_auto_dismiss_seconds(config.auto_dismiss_config().dismiss_after_seconds());
  notice.set_event_name(event_type.second);
  return notice;
}

boost::asio::awaitable<base::Status> process_incident(notification_app::NotificationAppRef app,
                                               pellis::Incident incident) {
  // Refers into the coroutine's own copy of the incident, so it stays valid across every co_await
  // as long as the incident is not moved from or changed.
  const std::string& id = incident.id();
  QLOG_INFO("Processing incident: {} for user {} (template: {})", text::escape_control(id),
            text::escape_control(incident.user_id()), text::escape_control(incident.template_id()));
  auto event_type = proto::incident_event_type_name(incident);
  if (!event_type) {
    QLOG_ERROR("Failed to get event type string for incident {}: {}", text::escape_control(id),
               event_type.error().message());
    co_return std::move(event_type).error();
  }

  // Seconds below 1 are treated like an absent timestamp: 0 or -3 is replaced by the current time,
  // 1 is kept. The stored row therefore always carries a positive time on a correctly set clock.
  std::int64_t timestamp = 0;
  if (incident.has_timestamp() && incident.timestamp().seconds() >= 1) {
    timestamp = incident.timestamp().seconds();
  } else {
    QLOG_WARN("incident {}: sender omitted timestamp, using receipt time",
              text::escape_control(id));
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  const db::EventDetails row = stored_row(incident, event_type->first, event_type->second,
                                          timestamp);

  // Captures `row` by reference, which is sound because the row lives in the coroutine frame until
  // the awaited call has finished.
  auto store = [&](db::Database& database) { return db::store_event_details(database, row); };
  base::Result<bool> stored = co_await app->database->with(store);
  // A notice that could not be stored is still shown: the user hears of the incident although
  // the history will not hold it. The connection still ends with the storage error.
  std::optional<base::Error> store_failure;
  if (!stored) {
    QLOG_ERROR("Failed to store event details for incident {} (user: {}, template: {}): {}",
               text::escape_control(id), text::escape_control(incident.user_id()),
               text::escape_control(incident.template_id()), stored.error().chain());
    // The error is moved out here, so from now on `stored` may only be tested for success, not
    // asked for its error.
    store_failure = std::move(stored).error();
  } else {
    QLOG_INFO("Successfully stored incident {} for user {} (is_new: {})",
              text::escape_control(id), text::escape_control(incident.user_id()), *stored);
  }
  // The first test must stay in front: after a storage failure there is no value to read, and the
  // incident goes on to its notice. A stored value of false marks a repeated delivery, whose
  // notice is not sent again.
  if (stored && !*stored) {
    QLOG_INFO("Incident {} is a duplicate delivery, skipping UI notification (dedup)",
              text::escape_control(id));
    co_return base::Status{};
  }

  const pellis::Locale locale = co_await notification_app::read_current_locale(*app);
  // Runs as a second, separate database call, so the row is already stored when the templates and
  // brand are read. The whole build stays inside this one call because it needs the database lock
  // throughout.
  auto build_notice = [&](db::Database& database) {
    return create_alert_display_info(database, incident, locale);
  };
  base::Result<ui::AlertDisplayInfo> notice = co_await app->database->with(build_notice);
  if (!notice) {
    QLOG_ERROR(
        "Failed to create AlertDisplayInfo for incident {} (template: {}): {}. UI "
        "notification skipped.",
        text::escape_control(id), text::escape_control(incident.template_id()),
        notice.error().message());
    // The storage error still takes precedence. If the row was stored, a notice that cannot be
    // built ends in success, since the incident is in the history.
    if (store_failure) co_return std::move(*store_failure);
    co_return base::Status{};
  }
  QLOG_INFO("Sending alert to UI: {}", proto::debug_string(*notice));

  // Incidents of this product go to all sessions whatever their user id; others go only to the
  // session of the user named in the incident.
  if (incident.product_type() == pellis::PRODUCT_TYPE_VANTOR) {
    co_await ui_client::broadcast(app, pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                  *notice);
    QLOG_INFO("Broadcasted VANTOR alert to all UI sessions for incident {}",
              text::escape_control(id));
  } else if (co_await ui_client::send_alert_to_user(app, incident.user_id(), *notice)) {
    QLOG_INFO("Successfully sent alert to UI for incident {}", text::escape_control(id));
  } else {
    // A user who is not connected is no error, and the notice is not queued here for later.
    QLOG_INFO("Alert created for incident {} but UI client not connected for user {}",
              text::escape_control(id), text::escape_control(incident.user_id()));
  }
  if (store_failure) co_return std::move(*store_failure);
  co_return base::Status{};
}

}  // namespace incident
