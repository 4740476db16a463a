// The service's local store: one SQLite file (`Data/pellis.db` in the system product folder) with
// the schema, its version bookkeeping, the stored incidents, the event templates and brand
// profiles, plus the default template set and brand profile that start-up hands over.
//
// Threading: every function here is synchronous. The service keeps the one `Database` behind its
// asynchronous database lock and calls these functions from its coroutines while it holds that
// lock. That is acceptable because each operation is a handful of short statements on a local
// file: primary-key or index range lookups, single-row writes, WAL journal with synchronous NORMAL
// (a commit appends to the WAL without an fsync), so an operation takes microseconds to a few
// milliseconds and never waits on the network. The exceptions are `db::initialize` (it may wait
// up to 30 s for the file) and `db::close` (it waits for borrowed connections); start-up and
// shutdown call them once, outside the request paths, and may run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pellis/exemption.pb.h"
#include "service/db_rows.h"
#include "service/db_sqlite.h"
#include "service/db_types.h"
#include "service/db_user_ids.h"

namespace db {

// The schema version of this build, kept under "schema_version" in `metadata`.
inline constexpr std::int32_t SCHEMA_VERSION = 1;

// Product type of the experience-monitoring incidents, which belong to every user.
inline constexpr std::int32_t VANTOR_PRODUCT_TYPE = 3;

// Metadata keys (the only keys the metadata statements accept).
inline constexpr std::string_view SCHEMA_VERSION_KEY = "schema_version";
inline constexpr std::string_view CONFIG_VERSION_KEY = "pellis_config_version";
inline constexpr std::string_view ASSETS_VERSION_KEY = "assets_version";

inline constexpr std::string_view DATABASE_FILE_NAME = "pellis.db";

// The service's storage object: the connection pool and the defaults loaded at start. One per
// process; move-only. Functions below take it by reference.

class Database {
 public:
  Database(std::unique_ptr<sqlite::Pool> pool, TemplateMap default_templates,
           BrandProfileInfo default_brand_profile);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  sqlite::Pool& pool() { return *pool_; }
  const TemplateMap& default_templates() const { return default_templates_; }
  const BrandProfileInfo& default_brand_profile() const { return default_brand_profile_; }

  // Borrows a connection (waits up to 30 s). For statements of other modules, such as storing a
  // fetched configuration in one transaction. Rows such a statement writes to `events` are seen
  // by the history like those of `store_event_details`.
  base::Result<sqlite::PooledConnection> connection();

 private:
  friend void close(Database database);
  friend struct DatabaseAccess;
  // The distinct stored user ids (see db.cpp). Declared before the pool so that it outlives the
  // pool's connections, whose hooks point at it.
  std::unique_ptr<UserIdCache> user_ids_;
  std::unique_ptr<sqlite::Pool> pool_;
  TemplateMap default_templates_;
  BrandProfileInfo default_brand_profile_;
};

// ---- File, pool, schema and versions ---------------------------------------------------------

// The database file of the service: paths::base_dir(false) / "Data" / "pellis.db".
std::filesystem::path default_database_path();

// How `initialize` reads the defaults once its pool is open: start-up passes
// config::load_default_templates and config::load_default_brand_profile, so their records follow
// the database's own start records. An empty function stands for an empty set (or an empty
// profile).
struct DefaultLoaders {
  std::function<TemplateMap()> templates;
  std::function<BrandProfileInfo()> brand_profile;
};

// Creates the file's folder, opens the pool, reads the defaults (templates, then the brand
// profile) and applies the schema.
base::Result<Database> initialize(const std::filesystem::path& database_file,
                                  const DefaultLoaders& defaults);
// The same with defaults read beforehand.
base::Result<Database> initialize(const std::filesystem::path& database_file,
                                  TemplateMap default_templates,
                                  BrandProfileInfo default_brand_profile);

// Applies the schema (every item IF NOT EXISTS) and records SCHEMA_VERSION.
base::Status ensure_schema(Database& database);

// Whether the stored value of `key` must be (re)written to hold `expected`.
base::Result<bool> check_version(Database& database, std::string_view key, std::int32_t expected);

// The stored text of a metadata key ("schema_version", "pellis_config_version", "assets_version"),
// or nothing when there is no row.
base::Result<std::optional<std::string>> get_metadata_version(Database& database,
                                                              std::string_view key);
base::Status set_metadata_version(Database& database, std::string_view key,
                                  std::string_view value);

// Closes the pool and waits until its connections are closed. No connection of it may still be
// borrowed by the calling thread.
void close(Database database);

// ---- Stored incidents ------------------------------------------------------------------------

// The ownership rule of the history and the deletions for one row: an experience-monitoring
// incident, or a stored user id that `user_matches` the caller's user id (lower-cased here).
bool event_belongs_to_user(const EventDetails& event, std::string_view user_id);

base::Result<bool> event_exists(Database& database, std::string_view incident_id);

// Stores an incident; returns whether its id was new. A repeated delivery updates the row but keeps
// its exemption status, justification, expiry and created_at.
base::Result<bool> store_event_details(Database& database, const EventDetails& event);

base::Result<std::optional<EventDetails>> get_event(Database& database,
                                                    std::string_view incident_id);

// The user's incidents together with every experience-monitoring incident, newest first.
// `lowest` (exclusive) and `highest` (inclusive) are Unix seconds; 0 means no bound.
base::Result<std::vector<EventDetails>> get_events_for_user(Database& database,
                                                            std::string_view user_id,
                                                            std::int64_t lowest,
                                                            std::int64_t highest,
                                                            std::int32_t limit);

// Where a stored incident is and its time: what a history page is chosen by, read from the
// indexes alone, before any of its rows (which may be megabytes each) is read.
struct EventKey {
  std::int64_t rowid = 0;
  std::int64_t timestamp = 0;
};

// What a listed row's template is found by, and the row's incident id.
struct ListedEventNames {
  std::string incident_id;
  std::string template_id;
  std::string event_name;
};

// The reading of one history request, which needs the page's keys before it reads any row and
// then reads only the rows it gets to: one borrowed connection and one read transaction (one
// snapshot) for all its reads. The caller holds the database lock for the listing's whole life.
// Errors carry the context of get_events_for_user's ("Failed to fetch events for user_id: {}").
class EventListing {
 public:
  // The listing of `user_id`'s incidents together with every experience-monitoring incident.
  static base::Result<EventListing> open(Database& database, std::string_view user_id);
  EventListing(EventListing&&) noexcept;
  EventListing& operator=(EventListing&&) = delete;
  ~EventListing();

  // The keys of the rows get_events_for_user returns, in the same order: newest first, and the
  // rows of one timestamp the most recently added first (a repeated delivery keeps its row's
  // place).
  base::Result<std::vector<EventKey>> keys(std::int64_t lowest, std::int64_t highest,
                                           std::int32_t limit);
  // The columns a listed row's template is found by, without the rest of the row (its
  // parameters, product context and justification, which may be megabytes); nothing when the row
  // is gone.
  base::Result<std::optional<ListedEventNames>> names(const EventKey& key);
  // A listed row, decoded; nothing when it is gone.
  base::Result<std::optional<EventDetails>> event(const EventKey& key);

 private:
  struct State;
  explicit EventListing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Deletes one incident of the user (or an experience-monitoring one); an error when none matched.
base::Status delete_event_for_user(Database& database, std::string_view incident_id,
                                   std::string_view user_id);

// Deletes every incident of the user and every experience-monitoring incident.
base::Status delete_all_events_for_user(Database& database, std::string_view user_id);

// Sets the exemption state; returns the updated row, or nothing when the id has no row.
base::Result<std::optional<EventDetails>> update_exemption_status(
    Database& database, std::string_view incident_id, pellis::ExemptionStatus status,
    std::optional<std::string> justification, std::optional<std::int64_t> expiry);

// The earliest-expiring approved exemption: (incident id, expiry).
base::Result<std::optional<std::pair<std::string, std::int64_t>>> get_next_exemption_expiry(
    Database& database);

// Pending exemptions, newest incident first: (incident id, product context as stored JSON text).
base::Result<std::vector<std::pair<std::string, std::string>>> get_pending_exemption_incidents(
    Database& database);

// ---- Templates and brand profiles -----------------------------------------------------------

base::Result<EventTemplate> get_event_template(Database& database, std::string_view template_id,
                                               std::string_view event_type);

// The stored-template answers of one database operation (a history page with its template
// lookups): each template id and event type pair is read from the file once. Valid only while
// the caller holds the database lock for that one operation, as nothing can store templates
// meanwhile.
class TemplateLookups {
 public:
  TemplateLookups() = default;
  TemplateLookups(const TemplateLookups&) = delete;
  TemplateLookups& operator=(const TemplateLookups&) = delete;

 private:
  friend base::Result<EventTemplate> get_event_template(Database&, std::string_view,
                                                        std::string_view, TemplateLookups&);
  // The stored row, none, or the database error, by (template id, event type).
  std::map<std::pair<std::string, std::string>, base::Result<std::optional<EventTemplate>>,
           std::less<>>
      found_;
};

// `get_event_template` answered from `lookups` when the same pair was read before in this
// operation; the records and the fall-back to the defaults are those of a fresh lookup.
base::Result<EventTemplate> get_event_template(Database& database, std::string_view template_id,
                                               std::string_view event_type,
                                               TemplateLookups& lookups);
base::Result<EventTemplate> get_default_template(const Database& database,
                                                 std::string_view event_type);
base::Result<BrandProfileInfo> get_brand_profile(Database& database,
                                                 std::string_view brand_profile_id);

}  // namespace db

namespace db {

// ---- Exemption expiry ------------------------------------------------------------------------

// What `expire_exemption_if_due` found.
enum class ExpiryOutcome {
  Expired,      // the row was approved and due: it is expired now
  NotFound,     // no row has that incident id
  NoLongerDue,  // the row is no longer approved, or its expiry is unset or later than `now`
};

struct ExpiryResult {
  ExpiryOutcome outcome = ExpiryOutcome::NotFound;
  std::optional<EventDetails> row;  // the updated row (Expired only)
};

// Marks an approved exemption expired ("Exemption has expired", no expiry) only where the row is
// still approved and its expiry is set and at or before `now`, in one statement: a decision or
// a later expiry stored since the caller read the expiry is left alone.
base::Result<ExpiryResult> expire_exemption_if_due(Database& database,
                                                   std::string_view incident_id,
                                                   std::int64_t now);

}  // namespace db

// ---- Configuration from the portal ----------------------------------------------------------

namespace pellis {
class ConfigResponse;
}
namespace google::protobuf {
class Timestamp;
}

namespace db {

// Replaces the stored templates and brand profiles with the portal's configuration in one
// transaction: rows of template and profile ids the reply no longer lists are deleted, every
// template entry is written, a brand profile only when it is newer than the stored one. All or
// nothing: on an error the tables keep what they held.
base::Status store_config(Database& database, const pellis::ConfigResponse& config);

// Deletes the rows of `table` whose `key_column` is none of `keep_ids`, on `connection`, which
// holds the open transaction. No ids: nothing is deleted. Only the two table and key pairs of
// the configuration ("event_templates"/"template_id", "brand_profiles"/"brand_profile_id") are
// accepted: they are the only texts written into the statement; the ids are always bound.
base::Status delete_stale_entries(sqlite::Connection& connection, std::string_view table,
                                  std::string_view key_column,
                                  const std::vector<std::string>& keep_ids);

// Whether the brand profile `id` must be written: it has no `updated_at` (nullptr), no stored
// row, or a stored version older than `updated_at`. `label` names it in the log records.
base::Result<bool> brand_profile_needs_update(sqlite::Connection& connection,
                                              std::string_view label, std::string_view id,
                                              const google::protobuf::Timestamp* updated_at);

// A stored version ("pellis_config_version", "assets_version") as a number: nothing when there
// is no row or its text is not an unsigned 64-bit decimal number.
base::Result<std::optional<std::uint64_t>> get_stored_version(Database& database,
                                                              std::string_view key);

// Stores a version as decimal text.
base::Status store_config_version(Database& database, std::uint64_t version);
base::Status store_assets_version(Database& database, std::uint64_t version);

// The number a stored version text reads as: an unsigned 64-bit decimal number, one leading
// "+" allowed.
std::optional<std::uint64_t> parse_version(std::string_view text);

}  // namespace db
