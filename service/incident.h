// What a notice or a history entry shows for one incident: its event template's decoded
// configuration, the texts for the current locale with the incident's parameters filled in, and
// whether the user may ask for an exemption.
//
// The display operations are synchronous, like the database layer underneath: callers run them
// from their coroutines while they hold the service's database lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipc_client.h"
#include "pellis/incident.pb.h"
#include "pellis/template.pb.h"
#include "service/db.h"
#include "service/notification_app.h"
#include "ui.pb.h"

namespace incident {

using Parameters = std::map<std::string, std::string>;

// A history entry's justification limit when the configuration sets none.
inline constexpr std::int32_t DEFAULT_JUSTIFICATION_MAX_LENGTH = 512;

struct ResolvedEventDetails {
  pellis::EventConfig event_config;
  std::string brand_profile_id;
  // Title, body and help link for the locale (placeholders of title and body filled in), the
  // base icon; no localizations.
  pellis::MessageContent content;
  bool exemption_allowed = false;
};

// Looks up the template (stored, else the default of `event_name`), decodes its configuration,
// picks the texts for `locale` and decides whether an exemption may be asked for. `action` is
// the incident's pellis::Action.
base::Result<ResolvedEventDetails> get_event_details(db::Database& database,
                                                     std::string_view template_id,
                                                     std::string_view event_name,
                                                     const Parameters& parameters,
                                                     pellis::Locale locale, std::int32_t action);

// The schema's decoding of an EventConfig; empty bytes give the all-default configuration.
base::Result<pellis::EventConfig> decode_event_config(std::string_view bytes);

// The first localization of `locale` in stored order (each of its texts as it stands, even
// empty), else the base texts; icon from the base; placeholders filled in title and body only.
// Error "EventConfig missing message_content" when the configuration has none.
base::Result<pellis::MessageContent> select_localized_content(const pellis::EventConfig& config,
                                                              pellis::Locale locale,
                                                              const Parameters& parameters);

// Replaces every "{key}" by the parameter's value in one left-to-right pass over `text`: text
// inserted for one key is never scanned again, so the result does not depend on the order of
// the parameters. Keys are case-sensitive; unmatched placeholders stay as they are.
std::string substitute_parameters(std::string_view text, const Parameters& parameters);

// The length of substitute_parameters(text, parameters), found without building the text.
std::size_t substituted_size(std::string_view text, const Parameters& parameters);

// A history page is extended past its size to every row of its last timestamp,
// up to this many rows in all.
inline constexpr std::size_t MAX_HISTORY_PAGE_ROWS = 1000;

// The most bytes a history answer's payload may take: what the desktop program's reader accepts
// in one frame, less the type byte.
inline constexpr std::size_t HISTORY_ANSWER_BYTES = ipc_client::MAX_MESSAGE_SIZE - 1;

// While a history request has no entry to answer with, it reads on past the rows it cannot show
// (an unresolvable template, an entry too large for any answer), up to this many such rows...
inline constexpr std::size_t MAX_HISTORY_SKIPPED_ROWS = 2 * MAX_HISTORY_PAGE_ROWS;
// ...and this many bytes of entries found too large (at least 63 of them; an entry is sized before
// it is built, and one too large is never built)...
inline constexpr std::size_t MAX_HISTORY_SKIPPED_BYTES = 64 * HISTORY_ANSWER_BYTES;

// ...and this many bytes of stored rows read in all (texts, parameters and product context as
// decoded; a row is mostly its parameters and justification): two answers' worth, so that the
// reading gets past one row too large for any answer. The database is held meanwhile, and
// decoding stored parameters is the dearest part of a row. The row that reaches it is the last
// one read; a page that has entries ends there as a full one does. A row without a template
// counts only the texts its template is looked up by: the rest of it is not read.
inline constexpr std::size_t MAX_HISTORY_READ_BYTES = 2 * HISTORY_ANSWER_BYTES;

struct HistoryPage {
  std::vector<ui::EventDisplayInfo> entries;
  // Whether older rows may follow: the page read as many rows as asked for, or stopped early.
  // With no entries, only when the skipped-row bounds (or MAX_HISTORY_READ_BYTES) stopped the
  // reading.
  bool has_more = false;
  // The bytes of the rows the request read (see MAX_HISTORY_READ_BYTES).
  std::size_t read_bytes = 0;
};

// The history entries of `user_id` (with every experience-monitoring incident),
// newest first, between `min_timestamp` (exclusive) and `max_timestamp`
// (inclusive), 0 meaning no bound, at least `limit` rows read when that many
// exist: a full page goes on to every row of its last timestamp (at most
// MAX_HISTORY_PAGE_ROWS rows in all), so the next page can start one below the
// oldest timestamp held. A row whose details cannot be resolved is left out
// with a WARN.
//
// The answer built from the page ({success, has_more, entries}) always fits in
// HISTORY_ANSWER_BYTES: the page stops before the first entry that would not fit
// (`has_more` then true), and ends with a whole timestamp group, so the next page
// still reaches what was left out; only a group that fills a whole answer on
// its own is cut inside (with a WARN). An entry too large for any answer is
// left out with a WARN. Rows are read one at a time and only as far as the page
// goes: what the answer cannot carry is not read. The page also stops, in the
// same way, once the request has read MAX_HISTORY_READ_BYTES of rows.
//
// When every row of a page is left out and older ones exist, the rows below are
// read on, in pages, until one can be shown or none are left (or the skipped-row
// bounds or MAX_HISTORY_READ_BYTES are reached, with a WARN), so that an answer
// that says more exist carries entries the next page can start below.
base::Result<HistoryPage> fetch_event_display_infos(db::Database& database,
                                                    std::string_view user_id, pellis::Locale locale,
                                                    std::int64_t min_timestamp,
                                                    std::int64_t max_timestamp, std::int32_t limit);

// One history entry from a stored row and its resolved details.
ui::EventDisplayInfo make_event_display_info(const db::EventDetails& event,
                                             const ResolvedEventDetails& details);

// The longest justification the page takes for an incident of this configuration: its
// `max_feedback_length` when 1 or more, else DEFAULT_JUSTIFICATION_MAX_LENGTH.
std::int32_t justification_max_length(const pellis::EventConfig& config);

}  // namespace incident

// ---- Incidents from the event plug-ins ------------------------------------------------------
// What the service does with one incident from an event plug-in: store it (recognising a repeated
// delivery) and, for a new incident, send the matching desktop connection its pop-up notice.
namespace incident {

// Stores the incident and sends its notice: to every desktop connection for an
// experience-monitoring incident, to the connection of the incident's user otherwise. Errors: an
// incident without a known event type, or a storage failure (a notice that cannot be built is
// only logged).
boost::asio::awaitable<base::Status> process_incident(notification_app::NotificationAppRef app,
                                                      pellis::Incident incident);

// The notice of an incident from its template, the text for `locale` and the brand profile. The
// caller holds the database lock for the whole call.
base::Result<ui::AlertDisplayInfo> create_alert_display_info(db::Database& database,
                                                             const pellis::Incident& incident,
                                                             pellis::Locale locale);

}  // namespace incident
