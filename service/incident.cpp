#include "service/incident.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <limits>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "proto/decode.h"
#include "proto/names.h"
#include "service/ui_client.h"

namespace incident {

namespace {

std::string optional_number(const std::optional<int>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A true flag of a history answer (success, has_more) as encoded: its tag and one byte.
constexpr std::size_t ANSWER_FLAG_BYTES = 2;

// One entry of a history answer as encoded: the tag of the repeated field, the entry's length
// and the entry.
std::size_t answer_entry_bytes(const ui::EventDisplayInfo& info) {
  const std::size_t size = info.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

}  // namespace

base::Result<pellis::EventConfig> decode_event_config(std::string_view bytes) {
  return proto::decode<pellis::EventConfig>(bytes);
}

std::string substitute_parameters(std::string_view text, const Parameters& parameters) {
  if (parameters.empty()) return std::string(text);
  std::size_t longest_key = 0;
  for (const auto& [key, value] : parameters) longest_key = std::max(longest_key, key.size());

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    // The shortest "{key}" starting here whose key is a parameter. Keys may hold "}" themselves,
    // so every closing brace within the longest key's reach is a candidate.
    const Parameters::value_type* match = nullptr;
    std::size_t close = open;
    while ((close = text.find('}', close + 1)) != std::string_view::npos &&
           close - open - 1 <= longest_key) {
      auto it = parameters.find(std::string(text.substr(open + 1, close - open - 1)));
      if (it != parameters.end()) {
        match = &*it;
        break;
      }
    }
    if (match != nullptr) {
      out.append(match->second);
      i = close + 1;
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

base::Result<pellis::MessageContent> select_localized_content(const pellis::EventConfig& config,
                                                              pellis::Locale locale,
                                                              const Parameters& parameters) {
  if (!config.has_message_content()) return base::Error("EventConfig missing message_content");
  const pellis::MessageContent& base_content = config.message_content();
  std::string_view title = base_content.title();
  std::string_view body = base_content.body();
  std::string_view help_url = base_content.help_url();
  for (const pellis::LocalizedContent& localized : base_content.localizations()) {
    if (localized.locale() == locale) {
      title = localized.title();
      body = localized.body();
      help_url = localized.help_url();
      break;
    }
  }
  pellis::MessageContent content;
  content.set_title(substitute_parameters(title, parameters));
  content.set_body(substitute_parameters(body, parameters));
  content.set_help_url(std::string(help_url));
  content.set_icon_file_name(base_content.icon_file_name());
  content.set_icon_mime_type(base_content.icon_mime_type());
  return content;
}

namespace {

base::Result<ResolvedEventDetails> resolve_event_details(db::EventTemplate event_template,
                                                         const Parameters& parameters,
                                                         pellis::Locale locale,
                                                         std::int32_t action) {
  ASSIGN_OR_RETURN(pellis::EventConfig config,
                   decode_event_config(event_template.event_config_data)
                       .context("Failed to decode EventConfig from database"));
  ASSIGN_OR_RETURN(pellis::MessageContent content,
                   select_localized_content(config, locale, parameters));

  std::optional<int> requests;
  if (config.has_exemption_config()) requests = config.exemption_config().exemption_requests();
  const bool allowed = action == pellis::ACTION_BLOCK && requests.has_value() &&
                       *requests != pellis::USER_ACTION_TYPE_NONE;
  QLOG_DEBUG("Exemption check: action={}, exemption_requests={}, exemption_allowed={}", action,
             optional_number(requests), allowed);

  ResolvedEventDetails details;
  details.event_config = std::move(config);
  details.brand_profile_id = std::move(event_template.brand_profile_id);
  details.content = std::move(content);
  details.exemption_allowed = allowed;
  return details;
}

}  // namespace

base::Result<ResolvedEventDetails> get_event_details(db::Database& database,
                                                     std::string_view template_id,
                                                     std::string_view event_name,
                                                     const Parameters& parameters,
                                                     pellis::Locale locale, std::int32_t action) {
  ASSIGN_OR_RETURN(db::EventTemplate event_template,
                   db::get_event_template(database, template_id, event_name));
  return resolve_event_details(std::move(event_template), parameters, locale, action);
}

ui::EventDisplayInfo make_event_display_info(const db::EventDetails& event,
                                             const ResolvedEventDetails& details) {
  ui::EventDisplayInfo info;
  info.set_incident_id(event.incident_id);
  info.set_product_type(event.product_type);
  info.set_event_type(event.event_type);
  info.set_timestamp(event.timestamp);
  info.set_message_title(details.content.title());
  info.set_message_body(details.content.body());
  info.set_exemption_justification(event.exemption_justification);
  info.set_exemption_justification_max_length(justification_max_length(details.event_config));
  info.set_exemption_allowed(details.exemption_allowed &&
                             event.exemption_status == pellis::EXEMPTION_STATUS_UNSPECIFIED);
  info.set_exemption_status(event.exemption_status);
  info.set_exemption_expiry_timestamp(
      event.exemption_status == pellis::EXEMPTION_STATUS_APPROVED
          ? event.exemption_expiry_timestamp.value_or(0)
          : 0);
  return info;
}

std::int32_t justification_max_length(const pellis::EventConfig& config) {
  const bool has_limit =
      config.has_feedback_config() && config.feedback_config().max_feedback_length() >= 1;
  return has_limit ? config.feedback_config().max_feedback_length()
                   : DEFAULT_JUSTIFICATION_MAX_LENGTH;
}

namespace {

// The rows of one page: the newest `limit` within the bounds, and with a full page every row of
// its last timestamp (up to MAX_HISTORY_PAGE_ROWS rows in all).
struct PageRows {
  std::vector<db::EventDetails> events;
  // Whether as many rows as asked for were read: older ones may follow.
  bool has_more = false;
};

base::Result<PageRows> read_page_rows(db::Database& database, std::string_view user_id,
                                      std::int64_t min_timestamp, std::int64_t max_timestamp,
                                      std::int32_t limit) {
  // One row more than the page: when it is older than the page's last row, that timestamp's
  // rows are all in the page already, and the second read below is not needed.
  const bool read_one_more = limit > 0 && limit < std::numeric_limits<std::int32_t>::max();
  ASSIGN_OR_RETURN(std::vector<db::EventDetails> events,
                   db::get_events_for_user(database, user_id, min_timestamp, max_timestamp,
                                           read_one_more ? limit + 1 : limit));
  PageRows rows;
  rows.has_more = limit > 0 && events.size() >= static_cast<std::size_t>(limit);
  // Fewer rows than asked for: every row within the bounds is here.
  bool group_complete = read_one_more;
  if (read_one_more && events.size() > static_cast<std::size_t>(limit)) {
    group_complete = events[static_cast<std::size_t>(limit)].timestamp !=
                     events[static_cast<std::size_t>(limit) - 1].timestamp;
    if (group_complete) events.resize(static_cast<std::size_t>(limit));
  }
  // The next page starts below the oldest timestamp held, so a page never ends
  // inside a group of notices sharing one timestamp: the rows of its last
  // timestamp are all taken (up to a bound).
  if (rows.has_more && !group_complete &&
      events.back().timestamp > std::numeric_limits<std::int64_t>::min()) {
    const std::int64_t last = events.back().timestamp;
    std::size_t newer = 0;
    while (newer < events.size() && events[newer].timestamp != last) ++newer;
    const std::size_t room = MAX_HISTORY_PAGE_ROWS > newer ? MAX_HISTORY_PAGE_ROWS - newer : 0;
    ASSIGN_OR_RETURN(std::vector<db::EventDetails> group,
                     db::get_events_for_user(database, user_id, last - 1, last,
                                             static_cast<std::int32_t>(room + 1)));
    // With `last` 1 the lowest bound reads as none: keep that timestamp's rows
    // only.
    std::erase_if(group, [last](const db::EventDetails& e) { return e.timestamp != last; });
    if (group.size() > room) {
      group.resize(room);
      QLOG_WARN("History page for user_id: {} cut at {} rows: more incidents share timestamp {}",
                text::escape_control(user_id), MAX_HISTORY_PAGE_ROWS, last);
    }
    events.resize(newer);
    for (db::EventDetails& e : group) events.push_back(std::move(e));
  }
  rows.events = std::move(events);
  return rows;
}

}  // namespace

base::Result<HistoryPage> fetch_event_display_infos(db::Database& database,
                                                    std::string_view user_id, pellis::Locale locale,
                                                    std::int64_t min_timestamp,
                                                    std::int64_t max_timestamp,
                                                    std::int32_t limit) {
  QLOG_DEBUG(
      "Fetching EventDisplayInfo for user_id: {}, locale: {}, min_ts: {}, max_ts: {}, limit: {}",
      text::escape_control(user_id), proto::locale_name(locale), min_timestamp, max_timestamp,
      limit);
  HistoryPage page;
  // A page's rows mostly share a few templates: each is read once for the whole request.
  db::TemplateLookups templates;
  // The desktop program asks for the next page below the oldest notice it holds, and it has
  // none to go below when an answer brings no entries. So while every row read so far had to be
  // skipped, the rows below are read on, page by page, until one can be shown or none are left:
  // an answer that says more exist always carries entries. What is read on for rows that cannot
  // be shown is bounded (MAX_HISTORY_SKIPPED_ROWS, MAX_HISTORY_SKIPPED_BYTES); at that bound the
  // answer has no entries and says more exist, as they do, and a WARN says why the history ends
  // there.
  std::size_t skipped_rows = 0;
  std::size_t skipped_bytes = 0;
  auto skip = [&](const db::EventDetails& event, std::string_view why, std::size_t bytes) {
    QLOG_WARN("Skipping incident {} in history: {}", text::escape_control(event.incident_id), why);
    ++skipped_rows;
    skipped_bytes += bytes;
  };
  bool at_bound = false;
  std::int64_t highest = max_timestamp;
  for (bool reading = true; reading;) {
    ASSIGN_OR_RETURN(PageRows rows,
                     read_page_rows(database, user_id, min_timestamp, highest, limit));
    std::vector<db::EventDetails>& events = rows.events;
    page.has_more = rows.has_more;
    page.entries.reserve(events.size());
    // The answer's bytes so far: its entries, each with its field's tag and length, and the
    // flags added when the answer is encoded (success and, with more to come, has_more).
    std::size_t entry_bytes = 0;
    // Where the entries of the last timestamp held begin.
    std::size_t group_start = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (page.entries.empty() && (skipped_rows >= MAX_HISTORY_SKIPPED_ROWS ||
                                   skipped_bytes >= MAX_HISTORY_SKIPPED_BYTES)) {
        QLOG_WARN(
            "History page for user_id: {} ends after {} incidents ({} bytes of entries) that "
            "cannot be shown: older incidents are not reached",
            text::escape_control(user_id), skipped_rows, skipped_bytes);
        page.has_more = true;
        at_bound = true;
        break;
      }
      const db::EventDetails& event = events[i];
      base::Result<db::EventTemplate> event_template =
          db::get_event_template(database, event.template_id, event.event_name, templates);
      base::Result<ResolvedEventDetails> details =
          event_template ? resolve_event_details(std::move(*event_template), event.parameters,
                                                 locale, event.action)
                         : base::Result<ResolvedEventDetails>(std::move(event_template).error());
      if (!details) {
        // One stored row that cannot be shown must not hide the rest of the
        // history.
        skip(event, details.error().message(), 0);
        continue;
      }
      ui::EventDisplayInfo info = make_event_display_info(event, *details);
      const std::size_t size = answer_entry_bytes(info);
      const bool more_follow = page.has_more || i + 1 < events.size();
      const std::size_t flags = ANSWER_FLAG_BYTES * (more_follow ? 2 : 1);
      if (flags + size > HISTORY_ANSWER_BYTES) {
        skip(event,
             fmt::format("its entry of {} bytes does not fit in an answer of {} bytes", size,
                         HISTORY_ANSWER_BYTES),
             size);
        continue;
      }
      if (flags + entry_bytes + size > HISTORY_ANSWER_BYTES) {
        // The next page starts below the oldest timestamp held: end with a whole group, so
        // that the rest of this one comes on the next page.
        page.has_more = true;
        if (!page.entries.empty() && page.entries.back().timestamp() == event.timestamp) {
          if (group_start > 0) {
            page.entries.resize(group_start);
          } else {
            QLOG_WARN(
                "History page for user_id: {} cut at {} bytes: more incidents share timestamp {}",
                text::escape_control(user_id), HISTORY_ANSWER_BYTES, event.timestamp);
          }
        }
        break;
      }
      if (page.entries.empty() || page.entries.back().timestamp() != event.timestamp) {
        group_start = page.entries.size();
      }
      entry_bytes += size;
      page.entries.push_back(std::move(info));
    }
    reading = !at_bound && page.entries.empty() && rows.has_more;
    if (reading) {
      // Every row of this read was skipped, those of its last timestamp included (as many as a
      // page takes): go on below it, as the next page would. Incidents are stored with times of
      // 1 or more, and a highest bound of 0 would mean none, so nothing is left below 1.
      const std::int64_t oldest = events.back().timestamp;
      if (oldest <= 1) {
        page.has_more = false;
        reading = false;
      } else {
        highest = oldest - 1;
      }
    }
  }
  QLOG_INFO("Fetched {} EventDisplayInfo entries for user_id: {}", page.entries.size(),
            text::escape_control(user_id));
  return page;
}

}  // namespace incident

// ---- Incidents from the event plug-ins ------------------------------------------------------
namespace incident {

namespace {

constexpr std::int32_t DEFAULT_FEEDBACK_MAX_LENGTH = DEFAULT_JUSTIFICATION_MAX_LENGTH;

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
    notice.set_feedback_allowed(!(feedback.feedback_on_block() == pellis::USER_ACTION_TYPE_NONE &&
                                  feedback.feedback_on_alert() == pellis::USER_ACTION_TYPE_NONE));
    notice.set_feedback_max_length(feedback.max_feedback_length() >= 1
                                       ? feedback.max_feedback_length()
                                       : DEFAULT_FEEDBACK_MAX_LENGTH);
  } else {
    notice.set_feedback_allowed(false);
    notice.set_feedback_max_length(DEFAULT_FEEDBACK_MAX_LENGTH);
  }
  notice.set_auto_dismiss_enabled(config.auto_dismiss_config().enabled());
  notice.set_auto_dismiss_seconds(config.auto_dismiss_config().dismiss_after_seconds());
  notice.set_event_name(event_type.second);
  return notice;
}

boost::asio::awaitable<base::Status> process_incident(notification_app::NotificationAppRef app,
                                               pellis::Incident incident) {
  const std::string& id = incident.id();
  QLOG_INFO("Processing incident: {} for user {} (template: {})", text::escape_control(id),
            text::escape_control(incident.user_id()), text::escape_control(incident.template_id()));
  auto event_type = proto::incident_event_type_name(incident);
  if (!event_type) {
    QLOG_ERROR("Failed to get event type string for incident {}: {}", text::escape_control(id),
               event_type.error().message());
    co_return std::move(event_type).error();
  }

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

  auto store = [&](db::Database& database) { return db::store_event_details(database, row); };
  base::Result<bool> stored = co_await app->database->with(store);
  // A notice that could not be stored is still shown: the user hears of the incident although
  // the history will not hold it. The connection still ends with the storage error.
  std::optional<base::Error> store_failure;
  if (!stored) {
    QLOG_ERROR("Failed to store event details for incident {} (user: {}, template: {}): {}",
               text::escape_control(id), text::escape_control(incident.user_id()),
               text::escape_control(incident.template_id()), stored.error().chain());
    store_failure = std::move(stored).error();
  } else {
    QLOG_INFO("Successfully stored incident {} for user {} (is_new: {})",
              text::escape_control(id), text::escape_control(incident.user_id()), *stored);
  }
  if (stored && !*stored) {
    QLOG_INFO("Incident {} is a duplicate delivery, skipping UI notification (dedup)",
              text::escape_control(id));
    co_return base::Status{};
  }

  const pellis::Locale locale = co_await notification_app::read_current_locale(*app);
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
    if (store_failure) co_return std::move(*store_failure);
    co_return base::Status{};
  }
  QLOG_INFO("Sending alert to UI: {}", proto::debug_string(*notice));

  if (incident.product_type() == pellis::PRODUCT_TYPE_VANTOR) {
    co_await ui_client::broadcast(app, pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                  *notice);
    QLOG_INFO("Broadcasted VANTOR alert to all UI sessions for incident {}",
              text::escape_control(id));
  } else if (co_await ui_client::send_alert_to_user(app, incident.user_id(), *notice)) {
    QLOG_INFO("Successfully sent alert to UI for incident {}", text::escape_control(id));
  } else {
    QLOG_INFO("Alert created for incident {} but UI client not connected for user {}",
              text::escape_control(id), text::escape_control(incident.user_id()));
  }
  if (store_failure) co_return std::move(*store_failure);
  co_return base::Status{};
}

}  // namespace incident
