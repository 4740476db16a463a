#include "service/incident.h"

#include <algorithm>
#include <cassert>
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

// A length-delimited field as encoded: its tag (one byte for the fields numbered 1 to 15), its
// length and its bytes; nothing for an empty text, which proto3 leaves out.
std::size_t text_field_bytes(std::size_t length) {
  return length == 0
             ? 0
             : 1 + google::protobuf::io::CodedOutputStream::VarintSize64(length) + length;
}

// One entry of a history answer as encoded: the tag of the repeated field, the entry's length
// and the entry, with a title and a body of the given lengths added when `info` has none yet.
std::size_t answer_entry_bytes(const ui::EventDisplayInfo& info, std::size_t title_length = 0,
                               std::size_t body_length = 0) {
  const std::size_t size =
      info.ByteSizeLong() + text_field_bytes(title_length) + text_field_bytes(body_length);
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

}  // namespace

base::Result<pellis::EventConfig> decode_event_config(std::string_view bytes) {
  return proto::decode<pellis::EventConfig>(bytes);
}

namespace {

// Walks `text` as the substitution goes, handing `piece` each part of the result in order.
template <class Piece>
void substitute_walk(std::string_view text, const Parameters& parameters, Piece piece) {
  if (parameters.empty()) {
    piece(text);
    return;
  }
  std::size_t longest_key = 0;
  for (const auto& [key, value] : parameters) longest_key = std::max(longest_key, key.size());

  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    piece(text.substr(i, open - i));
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
      piece(match->second);
      i = close + 1;
    } else {
      piece(std::string_view("{"));
      i = open + 1;
    }
  }
  if (i < text.size()) piece(text.substr(i));
}

}  // namespace

std::string substitute_parameters(std::string_view text, const Parameters& parameters) {
  std::string out;
  out.reserve(text.size());
  substitute_walk(text, parameters, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::size_t substituted_size(std::string_view text, const Parameters& parameters) {
  std::size_t size = 0;
  substitute_walk(text, parameters, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

namespace {

// The content for `locale` (see select_localized_content) with title and body as the template
// has them, placeholders not yet filled in.
base::Result<pellis::MessageContent> pick_localized_content(const pellis::EventConfig& config,
                                                            pellis::Locale locale) {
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
  content.set_title(std::string(title));
  content.set_body(std::string(body));
  content.set_help_url(std::string(help_url));
  content.set_icon_file_name(base_content.icon_file_name());
  content.set_icon_mime_type(base_content.icon_mime_type());
  return content;
}

void fill_in_parameters(pellis::MessageContent& content, const Parameters& parameters) {
  content.set_title(substitute_parameters(content.title(), parameters));
  content.set_body(substitute_parameters(content.body(), parameters));
}

}  // namespace

base::Result<pellis::MessageContent> select_localized_content(const pellis::EventConfig& config,
                                                              pellis::Locale locale,
                                                              const Parameters& parameters) {
  ASSIGN_OR_RETURN(pellis::MessageContent content, pick_localized_content(config, locale));
  fill_in_parameters(content, parameters);
  return content;
}

namespace {

// The details of a row with the title and body of its locale as the template has them: the
// caller fills in the parameters (fill_in_parameters).
base::Result<ResolvedEventDetails> resolve_unfilled_details(db::EventTemplate event_template,
                                                            pellis::Locale locale,
                                                            std::int32_t action) {
  ASSIGN_OR_RETURN(pellis::EventConfig config,
                   decode_event_config(event_template.event_config_data)
                       .context("Failed to decode EventConfig from database"));
  ASSIGN_OR_RETURN(pellis::MessageContent content, pick_localized_content(config, locale));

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

base::Result<ResolvedEventDetails> resolve_event_details(db::EventTemplate event_template,
                                                         const Parameters& parameters,
                                                         pellis::Locale locale,
                                                         std::int32_t action) {
  ASSIGN_OR_RETURN(ResolvedEventDetails details,
                   resolve_unfilled_details(std::move(event_template), locale, action));
  fill_in_parameters(details.content, parameters);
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

// The keys of one page: the newest `limit` within the bounds, and with a full page every key of
// its last timestamp (up to MAX_HISTORY_PAGE_ROWS in all). Rows are read from them one by one, as
// far as the answer takes them.
struct PageKeys {
  std::vector<db::EventKey> keys;
  // Whether as many rows as asked for exist: older ones may follow.
  bool has_more = false;
};

base::Result<PageKeys> read_page_keys(db::EventListing& listing, std::string_view user_id,
                                      std::int64_t min_timestamp, std::int64_t max_timestamp,
                                      std::int32_t limit) {
  // One key more than the page: when it is older than the page's last one, that timestamp's
  // rows are all in the page already, and the second listing below is not needed.
  const bool read_one_more = limit > 0 && limit < std::numeric_limits<std::int32_t>::max();
  ASSIGN_OR_RETURN(std::vector<db::EventKey> keys,
                   listing.keys(min_timestamp, max_timestamp, read_one_more ? limit + 1 : limit));
  PageKeys page;
  page.has_more = limit > 0 && keys.size() >= static_cast<std::size_t>(limit);
  // Fewer keys than asked for: every row within the bounds is here.
  bool group_complete = read_one_more;
  if (read_one_more && keys.size() > static_cast<std::size_t>(limit)) {
    group_complete = keys[static_cast<std::size_t>(limit)].timestamp !=
                     keys[static_cast<std::size_t>(limit) - 1].timestamp;
    if (group_complete) keys.resize(static_cast<std::size_t>(limit));
  }
  // The next page starts below the oldest timestamp held, so a page never ends
  // inside a group of notices sharing one timestamp: the rows of its last
  // timestamp are all taken (up to a bound).
  if (page.has_more && !group_complete &&
      keys.back().timestamp > std::numeric_limits<std::int64_t>::min()) {
    const std::int64_t last = keys.back().timestamp;
    std::size_t newer = 0;
    while (newer < keys.size() && keys[newer].timestamp != last) ++newer;
    const std::size_t room = MAX_HISTORY_PAGE_ROWS > newer ? MAX_HISTORY_PAGE_ROWS - newer : 0;
    ASSIGN_OR_RETURN(std::vector<db::EventKey> group,
                     listing.keys(last - 1, last, static_cast<std::int32_t>(room + 1)));
    // With `last` 1 the lowest bound reads as none: keep that timestamp's rows
    // only.
    std::erase_if(group, [last](const db::EventKey& k) { return k.timestamp != last; });
    if (group.size() > room) {
      group.resize(room);
      QLOG_WARN("History page for user_id: {} cut at {} rows: more incidents share timestamp {}",
                text::escape_control(user_id), MAX_HISTORY_PAGE_ROWS, last);
    }
    keys.resize(newer);
    keys.insert(keys.end(), group.begin(), group.end());
  }
  page.keys = std::move(keys);
  return page;
}

// What a row takes as read: its texts and the keys and values of its two maps.
std::size_t row_bytes(const db::EventDetails& event) {
  std::size_t bytes = event.incident_id.size() + event.user_id.size() + event.device_id.size() +
                      event.event_name.size() + event.template_id.size() +
                      event.exemption_justification.size();
  for (const auto* map : {&event.parameters, &event.product_context}) {
    for (const auto& [key, value] : *map) bytes += key.size() + value.size();
  }
  return bytes;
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
  // be shown is bounded (MAX_HISTORY_SKIPPED_ROWS, MAX_HISTORY_SKIPPED_BYTES, and the request's
  // MAX_HISTORY_READ_BYTES); at that bound the answer has no entries and says more exist, as
  // they do, and a WARN says why the history ends there.
  std::size_t skipped_rows = 0;
  std::size_t skipped_bytes = 0;
  auto skip = [&](std::string_view incident_id, std::string_view why, std::size_t bytes) {
    QLOG_WARN("Skipping incident {} in history: {}", text::shortened_id(incident_id), why);
    ++skipped_rows;
    skipped_bytes += bytes;
  };
  bool at_bound = false;
  std::int64_t highest = max_timestamp;
  ASSIGN_OR_RETURN(db::EventListing listing, db::EventListing::open(database, user_id));
  for (bool reading = true; reading;) {
    ASSIGN_OR_RETURN(PageKeys listed,
                     read_page_keys(listing, user_id, min_timestamp, highest, limit));
    const std::vector<db::EventKey>& keys = listed.keys;
    page.has_more = listed.has_more;
    // The answer's bytes so far: its entries, each with its field's tag and length, and the
    // flags added when the answer is encoded (success and, with more to come, has_more).
    std::size_t entry_bytes = 0;
    // Where the entries of the last timestamp held begin.
    std::size_t group_start = 0;
    // The page ends before key `i`: with a whole timestamp group, so that the rest of this one
    // comes on the next page; a group that began the page is cut inside, with `cut_warning`.
    auto end_before = [&](std::size_t i, auto cut_warning) {
      page.has_more = true;
      if (!page.entries.empty() && page.entries.back().timestamp() == keys[i].timestamp) {
        if (group_start > 0) {
          page.entries.resize(group_start);
        } else {
          cut_warning();
        }
      }
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (page.entries.empty() && (skipped_rows >= MAX_HISTORY_SKIPPED_ROWS ||
                                   skipped_bytes >= MAX_HISTORY_SKIPPED_BYTES ||
                                   page.read_bytes >= MAX_HISTORY_READ_BYTES)) {
        QLOG_WARN(
            "History page for user_id: {} ends after {} incidents ({} bytes of entries) that "
            "cannot be shown: older incidents are not reached",
            text::escape_control(user_id), skipped_rows, skipped_bytes);
        page.has_more = true;
        at_bound = true;
        break;
      }
      if (page.read_bytes >= MAX_HISTORY_READ_BYTES) {
        // The request has read what it may (rows whose stored parameters are far larger than
        // what their entries show): the page ends here as a full one does.
        end_before(i, [&] {
          QLOG_WARN(
              "History page for user_id: {} cut after reading {} bytes of incidents: more "
              "incidents share timestamp {}",
              text::escape_control(user_id), page.read_bytes, keys[i].timestamp);
        });
        break;
      }
      // The template first: a row that has none is skipped without reading the rest of it.
      ASSIGN_OR_RETURN(std::optional<db::ListedEventNames> names, listing.names(keys[i]));
      if (!names) continue;
      base::Result<db::EventTemplate> event_template =
          db::get_event_template(database, names->template_id, names->event_name, templates);
      if (!event_template) {
        // One stored row that cannot be shown must not hide the rest of the
        // history.
        page.read_bytes += names->incident_id.size() + names->template_id.size() +
                           names->event_name.size();
        skip(names->incident_id, event_template.error().message(), 0);
        continue;
      }
      ASSIGN_OR_RETURN(std::optional<db::EventDetails> row, listing.event(keys[i]));
      if (!row) continue;
      const db::EventDetails& event = *row;
      page.read_bytes += row_bytes(event);
      base::Result<ResolvedEventDetails> details =
          resolve_unfilled_details(std::move(*event_template), locale, event.action);
      if (!details) {
        skip(event.incident_id, details.error().message(), 0);
        continue;
      }
      // Sized before its title and body are filled in: an entry that does not go into this
      // answer is never built (a small row's parameters may fill a title of megabytes).
      ui::EventDisplayInfo info = make_event_display_info(event, *details);
      info.clear_message_title();
      info.clear_message_body();
      const std::size_t size = answer_entry_bytes(
          info, substituted_size(details->content.title(), event.parameters),
          substituted_size(details->content.body(), event.parameters));
      const bool more_follow = page.has_more || i + 1 < keys.size();
      const std::size_t flags = ANSWER_FLAG_BYTES * (more_follow ? 2 : 1);
      if (flags + size > HISTORY_ANSWER_BYTES) {
        skip(event.incident_id,
             fmt::format("its entry of {} bytes does not fit in an answer of {} bytes", size,
                         HISTORY_ANSWER_BYTES),
             size);
        continue;
      }
      if (flags + entry_bytes + size > HISTORY_ANSWER_BYTES) {
        end_before(i, [&] {
          QLOG_WARN(
              "History page for user_id: {} cut at {} bytes: more incidents share timestamp {}",
              text::escape_control(user_id), HISTORY_ANSWER_BYTES, event.timestamp);
        });
        break;
      }
      fill_in_parameters(details->content, event.parameters);
      info.set_message_title(std::move(*details->content.mutable_title()));
      info.set_message_body(std::move(*details->content.mutable_body()));
      assert(answer_entry_bytes(info) == size);
      if (page.entries.empty() || page.entries.back().timestamp() != event.timestamp) {
        group_start = page.entries.size();
      }
      entry_bytes += size;
      page.entries.push_back(std::move(info));
    }
    reading = !at_bound && page.entries.empty() && listed.has_more;
    if (reading) {
      // Every row of this read was skipped, those of its last timestamp included (as many as a
      // page takes): go on below it, as the next page would. Incidents are stored with times of
      // 1 or more, and a highest bound of 0 would mean none, so nothing is left below 1.
      const std::int64_t oldest = keys.back().timestamp;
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
