/*
 * Stores incidents with their exemption state, plus the portal's templates and brand profiles, in
 * one SQLite database reached through a connection pool. Start-up opens the pool, proves that it
 * can write, reads the defaults and applies the schema; after that, operations borrow a
 * connection, run prepared statements on it and hand errors back as results. Where a write depends
 * on an earlier read, both run in a transaction that takes the write lock first. A user's
 * incidents are listed inside one read transaction, index keys first and rows one at a time after
 * that. Matching a user against stored ids goes through a cache that belongs to the Database and
 * is kept in step by the writes. Template and brand lookups fall back to the in-memory defaults
 * when a row is missing, but not when the query failed.
 */
#include "service/db.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/config.pb.h"
#include "proto/names.h"

namespace db {

namespace {

// Every item IF NOT EXISTS: applied at every start, existing tables and rows stay.
constexpr std::string_view SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS event_templates (
    template_id TEXT NOT NULL,
    brand_profile_id TEXT NOT NULL,
    product_type INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    event_config_data BLOB NOT NULL,
    version INTEGER NOT NULL,
    PRIMARY KEY (template_id, event_type)
);

CREATE TABLE IF NOT EXISTS brand_profiles (
    brand_profile_id TEXT PRIMARY KEY,
    profile_name TEXT NOT NULL,
    company_name TEXT NOT NULL,
    logo_path TEXT NOT NULL,
    theme_color TEXT NOT NULL,
    version INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS events (
    incident_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    product_type INTEGER NOT NULL,
    event_type INTEGER NOT NULL,
    event_name TEXT NOT NULL,
    template_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    action INTEGER NOT NULL,
    confidence INTEGER NOT NULL,
    parameters TEXT NOT NULL,
    product_context TEXT NOT NULL,
    exemption_status INTEGER NOT NULL,
    exemption_justification TEXT,
    exemption_expiry_timestamp INTEGER,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_events_user_id ON events(user_id, timestamp DESC);
-- experience-monitoring incidents, which every user sees
CREATE INDEX IF NOT EXISTS idx_events_product_type ON events(product_type, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_events_template_id ON events(template_id);
CREATE INDEX IF NOT EXISTS idx_events_exemption_expiry ON events(exemption_expiry_timestamp)
    WHERE exemption_expiry_timestamp IS NOT NULL;
)sql";

constexpr std::string_view READ_METADATA_SQL = "SELECT value FROM metadata WHERE key = ?1";
// The update branch sets updated_at itself because the column's default applies only when a row is
// inserted.
constexpr std::string_view WRITE_METADATA_SQL =
    "INSERT INTO metadata (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = CURRENT_TIMESTAMP";

// A macro rather than a constant, so that the list joins the neighbouring string literals at
// compile time. The order is binding: STORE_EVENT_SQL numbers its values ?1 to ?15 by it, and
// store_event_details binds by those numbers.
#define EVENT_COLUMNS                                                                      \
  "incident_id, user_id, device_id, product_type, event_type, event_name, template_id, " \
  "timestamp, action, confidence, parameters, product_context, exemption_status, "       \
  "exemption_justification, exemption_expiry_timestamp"

// COUNT gives one row even when nothing matches, with the value 0, so count_event can treat a
// missing row as an error.
constexpr std::string_view EVENT_EXISTS_SQL = "SELECT COUNT(*) AS count FROM events WHERE incident_id = ?1";

// A repeated delivery of an incident updates what the plug-in sent but keeps the exemption state
// the user and the portal built up, and the time the row was first created.
constexpr std::string_view STORE_EVENT_SQL =
    "INSERT INTO events (" EVENT_COLUMNS ", updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(incident_id) DO UPDATE SET\n"
    "user_id = excluded.user_id, device_id = excluded.device_id,\n"
    "product_type = excluded.product_type, event_type = excluded.event_type,\n"
    "event_name = excluded.event_name, template_id = excluded.template_id,\n"
    "timestamp = excluded.timestamp, action = excluded.action, confidence = excluded.confidence,\n"
    "parameters = excluded.parameters, product_context = excluded.product_context,\n"
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view GET_EVENT_SQL =
    "SELECT " EVENT_COLUMNS "\nFROM events\nWHERE incident_id = ?1";
// The table's primary key is text, so SQLite keeps a separate integer rowid. The index scans of a
// listing return that number, and reading by it avoids a second search through the text key.
constexpr std::string_view GET_EVENT_AT_SQL =
    "SELECT " EVENT_COLUMNS "\nFROM events\nWHERE rowid = ?1";
// Leaves out the encoded maps, so a caller can look at an incident's names without decoding the
// whole row.
constexpr std::string_view GET_EVENT_NAMES_AT_SQL =
    "SELECT incident_id, template_id, event_name FROM events WHERE rowid = ?1";

// Any read: the first read of a transaction fixes its snapshot.
constexpr std::string_view SNAPSHOT_SQL = "SELECT 1 FROM events LIMIT 1";
// Changes when another connection has committed since this connection's last snapshot.
constexpr std::string_view DATA_VERSION_SQL = "PRAGMA data_version";

// Fetches the owner instead of comparing it in SQL, because ownership is decided by user_matches
// and the product type, not by plain text equality.
constexpr std::string_view EVENT_OWNER_SQL =
    "SELECT user_id, product_type FROM events WHERE incident_id = ?1";
constexpr std::string_view DELETE_EVENT_SQL = "DELETE FROM events WHERE incident_id = ?1";

// The three exemption columns change together, so no justification or expiry of an earlier state
// survives a new status. An unknown incident is no SQL error; it shows as a count of 0 changed
// rows.
constexpr std::string_view UPDATE_EXEMPTION_SQL =
    "UPDATE events\n"
    "SET exemption_status = ?1, exemption_justification = ?2, exemption_expiry_timestamp = ?3, "
    "updated_at = CURRENT_TIMESTAMP\n"
    "WHERE incident_id = ?4";

// The IS NOT NULL condition repeats that of the partial index idx_events_exemption_expiry, which
// lets SQLite use that index and take the earliest expiry from its start.
constexpr std::string_view NEXT_EXPIRY_SQL =
    "SELECT incident_id, exemption_expiry_timestamp\n"
    "FROM events\n"
    "WHERE exemption_status = ?1\n"
    "AND exemption_expiry_timestamp IS NOT NULL\n"
    "ORDER BY exemption_expiry_timestamp ASC\n"
    "LIMIT 1";

constexpr std::string_view PENDING_EXEMPTIONS_SQL =
    "SELECT incident_id, product_context\n"
    "FROM events\n"
    "WHERE exemption_status = ?1\n"
    "ORDER BY timestamp DESC";

// A row qualifies by its product type or by its template id, and in both cases must carry the
// event type as well.
constexpr std::string_view GET_TEMPLATE_SQL =
    "SELECT template_id, brand_profile_id, product_type, event_type,\n"
    "enabled, version, event_config_data\n"
    "FROM event_templates\n"
    "WHERE (product_type = ?1 OR template_id = ?2)\n"
    "AND event_type = ?3\n"
    "LIMIT 1";

constexpr std::string_view GET_BRAND_PROFILE_SQL =
    "SELECT company_name, logo_path, theme_color\n"
    "FROM brand_profiles\n"
    "WHERE brand_profile_id = ?1";

// "No bound" for a timestamp range: a REAL outside the 64-bit range compares below (above) every
// stored integer, so the bounds stay plain index range constraints.
constexpr double NO_LOWER_BOUND = -1e19;
// The largest 64-bit integer is about 9.22e18, so 1e19 lies above every timestamp that can be
// stored.
constexpr double NO_UPPER_BOUND = 1e19;

// Statements with up to this many matched ids are kept prepared (a device has a few users);
// longer lists are prepared for the one call.
constexpr std::size_t kCachedIdLists = 4;

// Numbered parameter marks for an IN list: first 5 and count 3 give "?5, ?6, ?7". A count of 0
// gives an empty text, and both callers leave the whole IN clause out in that case.
std::string placeholders(int first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("?{}", first + static_cast<int>(i));
  }
  return out;
}

}  // namespace

// The way from the functions here to the cache of stored user ids. Callers get a connection first:
// on a moved-from Database that fails with Unavailable, before the empty pointer would be followed
// here.
struct DatabaseAccess {
  static UserIdCache& user_ids(Database& database) { return *database.user_ids_; }
};

// ---------------------------------------------------------------------------------------------
// Database

Database::Database(std::unique_ptr<sqlite::Pool> pool, TemplateMap default_templates,
                   BrandProfileInfo default_brand_profile)
    : user_ids_(std::make_unique<UserIdCache>()),
      pool_(std::move(pool)),
      default_templates_(std::move(default_templates)),
      default_brand_profile_(std::move(default_brand_profile)) {}

// A new object has no old pool to close, so the default order is enough here. The id set lives on
// the heap behind a unique_ptr, so the address known to the connections' hooks stays the same when
// the Database moves.
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&& other) noexcept {
  // The old pool closes before the set its connections' hooks point at goes.
  pool_ = std::move(other.pool_);
  user_ids_ = std::move(other.user_ids_);
  default_templates_ = std::move(other.default_templates_);
  default_brand_profile_ = std::move(other.default_brand_profile_);
  return *this;
}
// Members are destroyed in reverse order of declaration, so user_ids_ has to be declared before
// pool_ for the connections to close while the set still exists.
Database::~Database() = default;

// Operations on a Database take their connections here and not from the pool directly, since this
// is where the hooks that report to the id set are installed. A Database without a pool, such as a
// moved-from one, answers Unavailable.
base::Result<sqlite::PooledConnection> Database::connection() {
  if (!pool_) return base::Error(base::Code::Unavailable, "the database is closed");
  auto connection = pool_->acquire();
  if (connection) install_hooks(*user_ids_, (*connection)->handle(), pool_->wal_hook());
  return connection;
}

std::filesystem::path default_database_path() {
  return paths::base_dir(false) / paths::DATA_FOLDER / DATABASE_FILE_NAME;
}

namespace {

// SQLite opens a file it may only read (a read-only folder or file, or journal files left by an
// unclean stop that it cannot write) without complaint, and every store would fail afterwards.
// Taking the write lock once, and giving it back, shows whether the service can store at all.
base::Status check_writable(sqlite::Pool& pool) {
  // Goes to the pool directly, because this runs before a Database, and with it the id set for the
  // hooks, exists.
  ASSIGN_OR_RETURN(auto connection, pool.acquire());
  // The SQLite call returns 1 for a database opened read-only. The error uses SQLite's own wording
  // for a refused write, so both ways of finding out read alike in the log.
  if (sqlite3_db_readonly(connection->handle(), "main") == 1) {
    return base::Error("attempt to write a readonly database");
  }
  // A plain BEGIN would take no lock until the first statement and so prove nothing. IMMEDIATE
  // asks for the write lock at once, without changing any data.
  TRY(connection->execute_script("BEGIN IMMEDIATE"));
  // Ends the transaction, so the connection does not go back to the pool still holding the write
  // lock.
  return connection->execute_script("ROLLBACK");
}

}  // namespace

base::Result<Database> initialize(const std::filesystem::path& database_file,
                                  TemplateMap default_templates,
                                  BrandProfileInfo default_brand_profile) {
  // Wraps ready values as loaders. Each lambda moves its value out, so it can deliver it only
  // once; the other overload calls each loader at most once and before it returns, while the
  // captured parameters are still alive.
  DefaultLoaders defaults{
      [&default_templates] { return std::move(default_templates); },
      [&default_brand_profile] { return std::move(default_brand_profile); }};
  return initialize(database_file, defaults);
}

// The order matters: folder, pool, write test, defaults, schema. If a step fails, the locals are
// destroyed on return, so the caller gets either a usable Database or an error.
base::Result<Database> initialize(const std::filesystem::path& database_file,
                                  const DefaultLoaders& defaults) {
  QLOG_INFO("Initializing notification database at: {}", database_file.string());

  // A bare file name has no parent path and lies in the current folder, so there is nothing to
  // create.
  if (database_file.has_parent_path()) {
    const auto folder = database_file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Catches a plain file that stands where the folder should be. The last !ec keeps an error of
    // is_directory itself, which would otherwise be overwritten with "not a directory".
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      return base::Error(fmt::format("{}: {}", ec.message(), folder.string()))
          .context("Failed to create database directory");
    }
  }

  sqlite::PoolOptions options;
  options.path = database_file;
  // A failed checkpoint is only logged; it does not turn the operation during which it happened
  // into a failure.
  options.on_checkpoint_failure = [](const std::string& error) {
    QLOG_WARN("Database checkpoint failed: {}", error);
  };
  auto pool = sqlite::Pool::open(options);
  if (pool) {
    // Assigning the error replaces the opened pool, which closes it, and sends an unwritable
    // database down the same error path as one that could not be opened.
    if (base::Status writable = check_writable(**pool); !writable) pool = std::move(writable).error();
  }
  if (!pool) {
    // The database's own words (not a database, malformed, read-only) belong in the one line
    // that start-up logs about it.
    base::Error cause = std::move(pool).error();
    const std::string outer = fmt::format("Failed to create database pool: {}", cause.message());
    return std::move(cause).context(outer);
  }

  // Read only now that the pool is open: the defaults' records come after the database's own.
  TemplateMap default_templates = defaults.templates ? defaults.templates() : TemplateMap{};
  // A loader that is not set leaves an empty default. For templates that means an empty map, so a
  // lookup with no stored row ends in NotFound.
  BrandProfileInfo default_brand_profile =
      defaults.brand_profile ? defaults.brand_profile() : BrandProfileInfo{};
  Database database(std::move(*pool), std::move(default_templates),
                    std::move(default_brand_profile));
  // Runs last because it works through Database::connection, which needs the finished object.
  TRY(ensure_schema(database));

  QLOG_INFO("Database initialized successfully");
  return database;
}

// The script runs whatever version is stored; the version is only a record of what was applied. It
// is written after the script has succeeded, so a failed run is not recorded as done.
base::Status ensure_schema(Database& database) {
  QLOG_INFO("Checking database schema...");
  {
    // The inner scope gives this connection back before check_version and set_metadata_version
    // borrow their own, so the function never holds two at a time.
    auto connection = database.connection();
    if (!connection) return std::move(connection).error().context("Failed to create schema");
    if (auto status = (*connection)->execute_script(SCHEMA_SQL); !status) {
      return std::move(status).error().context("Failed to create schema");
    }
  }
  ASSIGN_OR_RETURN(auto needs_write, check_version(database, SCHEMA_VERSION_KEY, SCHEMA_VERSION));
  if (needs_write) {
    if (auto status =
            set_metadata_version(database, SCHEMA_VERSION_KEY, std::to_string(SCHEMA_VERSION));
        !status) {
      return status;
    }
    QLOG_INFO("Schema version {} applied", SCHEMA_VERSION);
  }
  return {};
}

// Tells whether the caller has to write the version. With 3 expected, a stored "3" gives false,
// "2" and "4" give true, and so do a missing key, an empty text and "3x". A higher stored number
// counts as a change like a lower one.
base::Result<bool> check_version(Database& database, std::string_view key, std::int32_t expected) {
  ASSIGN_OR_RETURN(auto stored, get_metadata_version(database, key));
  if (stored.has_value()) {
    const std::string& text = *stored;
    std::int32_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // One optional sign: a leading plus reads as a number too, "+-1" does not.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be one number: trailing characters leave ptr short of end, and a value
    // outside 32 bits sets ec. Both are then handled as if the key were missing.
    if (ec == std::errc() && ptr == end && begin != end) {
      if (value == expected) {
        QLOG_DEBUG("{} version {} unchanged, skipping update", key, expected);
        return false;
      }
      QLOG_INFO("{} version changed: {} -> {}, updating", key, value, expected);
      return true;
    }
  }
  QLOG_INFO("{} not found, inserting version {}", key, expected);
  return true;
}

// Two levels of answer: an error means the read failed, an empty optional means that the key does
// not exist.
base::Result<std::optional<std::string>> get_metadata_version(Database& database,
                                                              std::string_view key) {
  // Connection first, statement second: locals are destroyed in reverse, so the statement is
  // finished before its connection returns to the pool. The other functions here keep the same
  // order.
  ASSIGN_OR_RETURN(auto connection, database.connection());
  ASSIGN_OR_RETURN(auto stmt, connection->prepare(READ_METADATA_SQL));
  stmt.bind(1, key);
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto value, stmt.text("value"));
  return std::optional<std::string>(std::move(value));
}

base::Status set_metadata_version(Database& database, std::string_view key,
                                  std::string_view value) {
  ASSIGN_OR_RETURN(auto connection, database.connection());
  ASSIGN_OR_RETURN(auto stmt, connection->prepare(WRITE_METADATA_SQL));
  stmt.bind(1, key).bind(2, value);
  TRY(stmt.execute());
  return {};
}

// Takes the Database by value, so the caller has to move it in and the object ends with this call.
// A moved-from one has no pool and is only logged.
void close(Database database) {
  QLOG_INFO("Closing database connection pool");
  if (database.pool_) database.pool_->close();
}

// ---------------------------------------------------------------------------------------------
// Stored incidents

namespace {
// Takes a connection and not the Database, so that store_event_details can run it inside its own
// open transaction.
base::Result<bool> count_event(sqlite::Connection& connection, std::string_view incident_id) {
  ASSIGN_OR_RETURN(auto stmt, connection.prepare(EVENT_EXISTS_SQL));
  stmt.bind(1, incident_id);
  auto row = stmt.step();
  if (!row) return std::move(row).error();
  if (!*row) {
    return base::Error(base::Code::NotFound,
                       "no rows returned by a query that expected to return at least one row");
  }
  ASSIGN_OR_RETURN(auto count, stmt.int32("count"));
  return count >= 1;
}
}  // namespace

// An experience-monitoring incident belongs to everyone, any other to the user whose id matches.
// Only the asked id is lower-cased here; the stored one goes to user_matches as it is.
// delete_event_for_user applies the same rule.
bool event_belongs_to_user(const EventDetails& event, std::string_view user_id) {
  return event.product_type == VANTOR_PRODUCT_TYPE ||
         user_matches(event.user_id, lowercase_user_id(user_id));
}

// Runs outside any transaction, so the answer may be out of date when the caller acts on it. Code
// that writes depending on it needs the check under the write lock, as in store_event_details.
base::Result<bool> event_exists(Database& database, std::string_view incident_id) {
  ASSIGN_OR_RETURN(auto connection, database.connection());
  return count_event(*connection, incident_id);
}

// Returns true when the incident was new and false when an existing row was updated.
base::Result<bool> store_event_details(Database& database, const EventDetails& event) {
  QLOG_DEBUG("Storing EventDetails for incident_id: {}", text::escape_control(event.incident_id));

  // The ids and names come from outside, so control characters in them are escaped before they
  // reach the log line.
  auto log_store_error = [&](const base::Error& error) {
    QLOG_ERROR(
        "Failed to store event in database for incident {} (template: {}, event_type: {}, "
        "event_name: {}): {}",
        text::escape_control(event.incident_id), text::escape_control(event.template_id),
        event.event_type, text::escape_control(event.event_name), error.message());
  };

  auto connection = database.connection();
  if (!connection) return std::move(connection).error().context("event_exists query failed");
  // The existence check and the write in one transaction: one commit, and no other writer between.
  // Taking the write lock here is the write's first step, so its failure is reported as the write's.
  auto transaction = sqlite::Transaction::begin(**connection, /*immediate=*/true);
  if (!transaction) {
    log_store_error(transaction.error());
    return std::move(transaction).error();
  }

  // Every return from here up to the commit leaves the transaction uncommitted, so a failed step
  // stores nothing.
  auto exists = count_event(**connection, event.incident_id);
  if (!exists) return std::move(exists).error().context("event_exists query failed");

  // Both maps are encoded before the statement is bound, so a map that cannot be encoded ends the
  // call before anything has been written.
  auto parameters = encode_string_map(event.parameters);
  if (!parameters) {
    QLOG_ERROR("Failed to serialize parameters for incident {}: {}",
               text::escape_control(event.incident_id), parameters.error().message());
    return std::move(parameters).error();
  }
  auto product_context = encode_string_map(event.product_context);
  if (!product_context) {
    QLOG_ERROR("Failed to serialize product_context for incident {}: {}",
               text::escape_control(event.incident_id), product_context.error().message());
    return std::move(product_context).error();
  }

  // Parameters 13 to 15, the exemption state, take effect only for a new row: the conflict branch
  // of STORE_EVENT_SQL does not name those columns. The commit belongs to the lambda too, so its
  // failure is logged like that of the statement.
  auto write = [&]() -> base::Status {
    ASSIGN_OR_RETURN(auto stmt, (*connection)->prepare(STORE_EVENT_SQL));
    stmt.bind(1, event.incident_id)
        .bind(2, event.user_id)
        .bind(3, event.device_id)
        .bind(4, event.product_type)
        .bind(5, event.event_type)
        .bind(6, event.event_name)
        .bind(7, event.template_id)
        .bind(8, event.timestamp)
        .bind(9, event.action)
        .bind(10, event.confidence)
        .bind(11, *parameters)
        .bind(12, *product_context)
        .bind(13, static_cast<int>(event.exemption_status))
        .bind(14, event.exemption_justification)
        .bind(15, event.exemption_expiry_timestamp);
    {
      // Covers just the one statement whose effect on the id set is known: the only id it can
      // bring in is added by hand right after it.
      AccountedWrite accounted;
      TRY(stmt.execute());
    }
    // Before the commit: a reader whose snapshot holds the row finds its id in the set.
    DatabaseAccess::user_ids(database).add(event.user_id);
    // If the commit fails, the id stays in the set without a row. That costs one more value in
    // later IN lists and matches nothing.
    return transaction->commit();
  };
  if (auto status = write(); !status) {
    log_store_error(status.error());
    return std::move(status).error();
  }

  if (!*exists) {
    QLOG_DEBUG("Inserted new EventDetails for incident_id: {}",
               text::escape_control(event.incident_id));
  } else {
    QLOG_DEBUG("Updated existing EventDetails for incident_id: {}",
               text::escape_control(event.incident_id));
  }
  // The check was made under the write lock, so no other writer can have inserted or deleted the
  // row between it and the write.
  return !*exists;
}

namespace {

// Adds no context and logs nothing, because get_event and update_exemption_status each report a
// failure in their own words.
base::Result<std::optional<EventDetails>> read_event(Database& database,
                                                     std::string_view incident_id) {
  ASSIGN_OR_RETURN(auto connection, database.connection());
  ASSIGN_OR_RETURN(auto stmt, connection->prepare(GET_EVENT_SQL));
  stmt.bind(1, incident_id);
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<EventDetails>();
  ASSIGN_OR_RETURN(auto event, decode_event_row(stmt));
  return std::optional<EventDetails>(std::move(event));
}

// Fixes the snapshot of the open transaction of `connection`; returns its data version.
base::Result<std::int64_t> take_snapshot(sqlite::Connection& connection) {
  {
    // Beginning a deferred transaction reads nothing yet; this first read does. An empty table
    // serves as well, since the step fixes the snapshot even when it returns no row.
    ASSIGN_OR_RETURN(auto stmt, connection.prepare(SNAPSHOT_SQL));
    TRY(stmt.step());
  }
  // Asked after the snapshot read, so that the number belongs to the state the transaction sees
  // and not to an earlier one.
  ASSIGN_OR_RETURN(auto stmt, connection.prepare(DATA_VERSION_SQL));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return base::Error("no data version");
  return stmt.int64("data_version");
}

// The keys of the newest `limit` rows of the user (its matching stored ids `matched`) and of every
// experience-monitoring incident within the bounds, newest first. Two index range scans, each
// newest first and cut at the limit: the experience-monitoring rows (idx_events_product_type)
// and the rows of the matching stored ids (idx_events_user_id). The page is the newest `limit`
// of their union; a row in both counts once. Only the indexes are read: the rows, which may be
// megabytes each, are read one by one afterwards, and only those the caller gets to.
base::Result<std::vector<EventKey>> list_event_keys(sqlite::Connection& connection,
                                                    const std::vector<std::string>& matched,
                                                    std::int64_t lowest, std::int64_t highest,
                                                    std::int32_t limit) {
  // Each scan may stop at the limit because no more rows than that can reach the page from one
  // side. With a limit of 2, shared incidents at 50, 40 and 10 and the user's at 45 and 30, the
  // scans give 50, 40 and 45, 30, and the outer sort keeps 50 and 45.
  std::string sql =
      "SELECT event_rowid, timestamp FROM (\n"
      "  SELECT rowid AS event_rowid, timestamp FROM events WHERE product_type = ?1\n"
      "  AND timestamp > ?2 AND timestamp <= ?3 ORDER BY timestamp DESC LIMIT ?4)\n";
  // A user with no stored id gets only the shared incidents; the second scan is left out, so no
  // empty IN list is built.
  if (!matched.empty()) {
    // Ids start at ?5 because ?1 to ?4 are the product type, the two bounds and the limit, which
    // both scans share.
    sql += fmt::format(
        "UNION\n"
        "SELECT event_rowid, timestamp FROM (\n"
        "  SELECT rowid AS event_rowid, timestamp FROM events WHERE user_id IN ({})\n"
        "  AND timestamp > ?2 AND timestamp <= ?3 ORDER BY timestamp DESC LIMIT ?4)\n",
        placeholders(5, matched.size()));
  }
  // Rows with equal timestamps are ordered by rowid, so the sorted page does not depend on the
  // order in which the two scans deliver them.
  sql += "ORDER BY timestamp DESC, event_rowid DESC\nLIMIT ?4";

  // The SQL text differs with the number of ids. Caching lists of 0 to 4 keeps at most five texts;
  // longer lists would add one more text for each length.
  ASSIGN_OR_RETURN(auto stmt, connection.prepare(sql, /*cache=*/matched.size() <= kCachedIdLists));
  stmt.bind(1, VANTOR_PRODUCT_TYPE);
  // Zero stands for "no bound" on either side. Otherwise the lower bound is exclusive and the
  // upper inclusive: 100 and 200 select the timestamps 101 to 200. Without a lower bound, rows at
  // 0 are included too.
  if (lowest == 0) {
    stmt.bind(2, NO_LOWER_BOUND);
  } else {
    stmt.bind(2, lowest);
  }
  if (highest == 0) {
    stmt.bind(3, NO_UPPER_BOUND);
  } else {
    stmt.bind(3, highest);
  }
  // One binding serves both scans and the outer query. SQLite reads a negative LIMIT as no limit
  // at all, and 0 gives an empty page.
  stmt.bind(4, limit);
  for (std::size_t i = 0; i < matched.size(); ++i) {
    stmt.bind(5 + static_cast<int>(i), matched[i]);
  }

  std::vector<EventKey> keys;
  for (;;) {
    ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    ASSIGN_OR_RETURN(auto rowid, stmt.int64("event_rowid"));
    ASSIGN_OR_RETURN(auto timestamp, stmt.int64("timestamp"));
    keys.push_back(EventKey{rowid, timestamp});
  }
  return keys;
}

// One text for every step of a listing, so its errors read the same whether opening, listing keys
// or reading a row failed.
std::string events_of_user_context(std::string_view user_id) {
  return fmt::format("Failed to fetch events for user_id: {}", text::escape_control(user_id));
}

}  // namespace

// An unknown incident is an empty optional, not an error; the context is meant for failed reads.
base::Result<std::optional<EventDetails>> get_event(Database& database,
                                                    std::string_view incident_id) {
  return read_event(database, incident_id)
      .context(fmt::format("Failed to fetch incident with incident_id: {}",
                           text::escape_control(incident_id)));
}

// ---- EventListing ----------------------------------------------------------------------------

struct EventListing::State {
  // Held for the whole life of the listing, so an open listing keeps one pooled connection busy.
  // Members are destroyed from last to first: statements, then transaction, then connection. Keep
  // that order when adding fields.
  sqlite::PooledConnection connection;
  // Destroyed before the connection it runs on (a read: its end changes nothing).
  std::optional<sqlite::Transaction> transaction;
  // The row reads, prepared once for the listing and reset after each row: a page reads up to a
  // thousand rows one by one.
  std::optional<sqlite::Statement> names;
  // A statement of its own beside names, so a caller can ask for the names and then the full row
  // of one key without either read disturbing the other.
  std::optional<sqlite::Statement> event;
  std::vector<std::string> matched;  // the stored user ids that match the user
  std::string context;
};

namespace {

// `statement`, prepared on `connection` at its first use, bound to the row of `key` and stepped:
// whether the row exists. The caller reads the row and resets the statement.
base::Result<bool> step_at(sqlite::Connection& connection,
                           std::optional<sqlite::Statement>& statement, std::string_view sql,
                           const EventKey& key) {
  if (!statement) {
    ASSIGN_OR_RETURN(auto prepared, connection.prepare(sql));
    statement.emplace(std::move(prepared));
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset after
  // the previous row is what makes this bind work.
  statement->bind(1, key.rowid);
  return statement->step();
}

}  // namespace

EventListing::EventListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here and not in the header, because destroying a unique_ptr to State needs the complete
// type. A move passes on only the pointer, so the open transaction and its statements stay where
// they are.
EventListing::EventListing(EventListing&&) noexcept = default;
EventListing::~EventListing() = default;

// Everything a later call needs is prepared here: the connection, the snapshot, the matching ids
// and the error context. A failure at any step gives the connection back as the locals are
// destroyed.
base::Result<EventListing> EventListing::open(Database& database, std::string_view user_id) {
  auto run = [&]() -> base::Result<EventListing> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    auto& cache = DatabaseAccess::user_ids(database);
    // Loaded later, it could pair a newer generation with an older snapshot, and ids read from the
    // old state would pass for current ones.
    const auto generation = cache.generation.load();  // before the snapshot
    auto state = std::unique_ptr<State>(
        new State{std::move(connection), std::nullopt, std::nullopt, std::nullopt, {}, {}});
    // One read transaction: the ids, the keys and the rows see the same snapshot.
    ASSIGN_OR_RETURN(auto transaction, sqlite::Transaction::begin(*state->connection));
    state->transaction.emplace(std::move(transaction));
    ASSIGN_OR_RETURN(auto data_version, take_snapshot(*state->connection));
    // Resolved once, inside the snapshot, and reused by every keys call, so the ids and the rows
    // they select belong to the same state of the database.
    ASSIGN_OR_RETURN(state->matched, cache.matching(*state->connection,
                                                    lowercase_user_id(user_id), generation,
                                                    data_version));
    state->context = events_of_user_context(user_id);
    return EventListing(std::move(state));
  };
  return run().context(events_of_user_context(user_id));
}

// May be called repeatedly with other bounds. The snapshot does not move in between, so a key
// keeps pointing at the same row even if other connections delete or insert meanwhile.
base::Result<std::vector<EventKey>> EventListing::keys(std::int64_t lowest, std::int64_t highest,
                                                       std::int32_t limit) {
  return list_event_keys(*state_->connection, state_->matched, lowest, highest, limit)
      .context(state_->context);
}

base::Result<std::optional<ListedEventNames>> EventListing::names(const EventKey& key) {
  auto read = [&]() -> base::Result<std::optional<ListedEventNames>> {
    ASSIGN_OR_RETURN(bool found,
                     step_at(*state_->connection, state_->names, GET_EVENT_NAMES_AT_SQL, key));
    if (!found) return std::optional<ListedEventNames>();
    const sqlite::Statement& row = *state_->names;
    ListedEventNames names;
    ASSIGN_OR_RETURN(names.incident_id, row.text("incident_id"));
    ASSIGN_OR_RETURN(names.template_id, row.text("template_id"));
    ASSIGN_OR_RETURN(names.event_name, row.text("event_name"));
    return std::optional<ListedEventNames>(std::move(names));
  };
  auto names = read();
  // Outside the lambda, so that it also runs after each early return in it. The statement is still
  // empty when preparing it failed, hence the check.
  if (state_->names) state_->names->reset();
  return std::move(names).context(state_->context);
}

base::Result<std::optional<EventDetails>> EventListing::event(const EventKey& key) {
  auto read = [&]() -> base::Result<std::optional<EventDetails>> {
    ASSIGN_OR_RETURN(bool found,
                     step_at(*state_->connection, state_->event, GET_EVENT_AT_SQL, key));
    if (!found) return std::optional<EventDetails>();
    // Copies the row into an EventDetails of its own before the reset below, after which the
    // statement's columns can no longer be read.
    ASSIGN_OR_RETURN(auto event, decode_event_row(*state_->event));
    return std::optional<EventDetails>(std::move(event));
  };
  auto event = read();
  if (state_->event) state_->event->reset();
  return std::move(event).context(state_->context);
}

// Convenience form of a listing that holds the whole page in memory, in the order of the keys.
// Callers that may stop early can use EventListing directly and read fewer rows.
base::Result<std::vector<EventDetails>> get_events_for_user(Database& database,
                                                            std::string_view user_id,
                                                            std::int64_t lowest,
                                                            std::int64_t highest,
                                                            std::int32_t limit) {
  ASSIGN_OR_RETURN(EventListing listing, EventListing::open(database, user_id));
  ASSIGN_OR_RETURN(std::vector<EventKey> keys, listing.keys(lowest, highest, limit));
  std::vector<EventDetails> events;
  events.reserve(keys.size());
  for (const EventKey& key : keys) {
    // A row that cannot be read or decoded fails the whole call, while a key without a row is
    // merely left out.
    ASSIGN_OR_RETURN(std::optional<EventDetails> event, listing.event(key));
    if (event) events.push_back(std::move(*event));
  }
  return events;
}

base::Status delete_event_for_user(Database& database, std::string_view incident_id,
                                   std::string_view user_id) {
  const std::string user_lower = lowercase_user_id(user_id);
  auto run = [&]() -> base::Result<std::int64_t> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    // The write lock comes before the ownership check, so the row cannot change hands or be
    // replaced between the check and the deletion.
    ASSIGN_OR_RETURN(auto transaction, sqlite::Transaction::begin(*connection, /*immediate=*/true));
    bool owned = false;
    {
      ASSIGN_OR_RETURN(auto owner, connection->prepare(EVENT_OWNER_SQL));
      owner.bind(1, incident_id);
      ASSIGN_OR_RETURN(auto row, owner.step());
      if (row) {
        ASSIGN_OR_RETURN(auto stored_user, owner.text("user_id"));
        ASSIGN_OR_RETURN(auto product_type, owner.int64("product_type"));
        // Any user may delete an experience-monitoring incident; for the rest, the stored id must
        // match.
        owned = product_type == VANTOR_PRODUCT_TYPE || user_matches(stored_user, user_lower);
      }
    }
    std::int64_t deleted = 0;
    if (owned) {
      ASSIGN_OR_RETURN(auto stmt, connection->prepare(DELETE_EVENT_SQL));
      stmt.bind(1, incident_id);
      ASSIGN_OR_RETURN(auto changed, stmt.execute());
      deleted = changed;
    }
    // Also reached when nothing was deleted; the commit then just ends the transaction.
    TRY(transaction.commit());
    return deleted;
  };
  auto deleted =
      run().context(fmt::format("Failed to delete incident_id: {} for user_id: {}",
                                text::escape_control(incident_id), text::escape_control(user_id)));
  if (!deleted) return std::move(deleted).error();
  // A missing incident and one of another user give the same answer, so a caller cannot tell from
  // it whether the id exists.
  if (*deleted == 0) {
    return base::Error(
        base::Code::NotFound,
        fmt::format("No incident found with incident_id: {} for user_id: {}",
                    text::escape_control(incident_id), text::escape_control(user_id)));
  }
  QLOG_INFO("Deleted incident_id: {} for user_id: {}", text::escape_control(incident_id),
            text::escape_control(user_id));
  return {};
}

// Removes the user's own incidents together with the experience-monitoring ones, which are shared
// and so disappear for the other users too.
base::Status delete_all_events_for_user(Database& database, std::string_view user_id) {
  const std::string user_lower = lowercase_user_id(user_id);
  auto run = [&]() -> base::Result<std::int64_t> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    auto& cache = DatabaseAccess::user_ids(database);
    const auto generation = cache.generation.load();  // before the snapshot
    ASSIGN_OR_RETURN(auto transaction, sqlite::Transaction::begin(*connection, /*immediate=*/true));
    ASSIGN_OR_RETURN(auto data_version, take_snapshot(*connection));
    // The ids are looked up while the write lock is held, so no other connection can store a
    // further spelling of the user's id before the deletion runs.
    ASSIGN_OR_RETURN(auto user_ids, cache.matching(*connection, user_lower, generation, data_version));
    std::string sql = "DELETE FROM events\nWHERE product_type = ?1";
    if (!user_ids.empty()) {
      // Two ids give "product_type = ?1 OR user_id IN (?2, ?3)". With no ids, only the product
      // type condition remains.
      sql += fmt::format(" OR user_id IN ({})", placeholders(2, user_ids.size()));
    }
    ASSIGN_OR_RETURN(auto stmt, connection->prepare(sql, /*cache=*/user_ids.size() <= kCachedIdLists));
    stmt.bind(1, VANTOR_PRODUCT_TYPE);
    for (std::size_t i = 0; i < user_ids.size(); ++i) {
      stmt.bind(2 + static_cast<int>(i), (user_ids)[i]);
    }
    ASSIGN_OR_RETURN(auto changed, stmt.execute());
    TRY(transaction.commit());
    return changed;
  };
  auto deleted = run().context(
      fmt::format("Failed to delete all incidents for user_id: {}", text::escape_control(user_id)));
  if (!deleted) return std::move(deleted).error();
  // Deleting nothing counts as success here, unlike in delete_event_for_user.
  QLOG_INFO("Deleted {} incidents for user_id: {}", *deleted, text::escape_control(user_id));
  return {};
}

base::Result<std::optional<EventDetails>> update_exemption_status(
    Database& database, std::string_view incident_id, pellis::ExemptionStatus status,
    std::optional<std::string> justification, std::optional<std::int64_t> expiry) {
  const auto status_name = proto::exemption_status_name(static_cast<int>(status));
  auto run = [&]() -> base::Result<std::int64_t> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    ASSIGN_OR_RETURN(auto stmt, connection->prepare(UPDATE_EXEMPTION_SQL));
    // A missing justification is stored as an empty text, while a missing expiry is handed on as
    // an empty optional.
    stmt.bind(1, static_cast<int>(status))
        .bind(2, justification.value_or(std::string()))
        .bind(3, expiry)
        .bind(4, incident_id);
    AccountedWrite accounted;  // the user id does not change
    return stmt.execute();
  };
  auto changed = run();
  if (!changed) {
    QLOG_ERROR("Database error updating exemption status for incident {} to {}: {}",
               text::escape_control(incident_id), status_name, changed.error().message());
    return std::move(changed).error();
  }
  // No row carried the incident id, so there is nothing to read back and the caller gets an empty
  // optional.
  if (*changed == 0) {
    QLOG_DEBUG("No event found with incident_id: {}", text::escape_control(incident_id));
    return std::optional<EventDetails>();
  }
  QLOG_DEBUG("Updated exemption status for incident {} to {}", text::escape_control(incident_id),
             status_name);
  // A separate read after the update has taken effect, with no transaction around the two. It may
  // therefore show a later change, or nothing if the incident was deleted in between. If it fails,
  // the caller gets an error although the new status is stored.
  auto event = read_event(database, incident_id);
  if (!event) {
    QLOG_ERROR("Database error fetching updated event details for incident {}: {}",
               text::escape_control(incident_id), event.error().message());
  }
  return event;
}

base::Result<std::optional<std::pair<std::string, std::int64_t>>> get_next_exemption_expiry(
    Database& database) {
  using Out = std::optional<std::pair<std::string, std::int64_t>>;
  auto run = [&]() -> base::Result<Out> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    ASSIGN_OR_RETURN(auto stmt, connection->prepare(NEXT_EXPIRY_SQL));
    // Only approved exemptions can run out. The expiry is not compared with the clock, so one that
    // has already passed is returned first, and again on each call until its row changes.
    stmt.bind(1, static_cast<int>(pellis::EXEMPTION_STATUS_APPROVED));
    ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) return Out();
    ASSIGN_OR_RETURN(auto id, stmt.text("incident_id"));
    ASSIGN_OR_RETURN(auto expiry, stmt.int64("exemption_expiry_timestamp"));
    return Out(std::make_pair(std::move(id), expiry));
  };
  return run().context("Failed to fetch next exemption expiry");
}

// Newest incident first. The second text of each pair is the product context in its stored,
// encoded form; decoding it is left to the caller.
base::Result<std::vector<std::pair<std::string, std::string>>> get_pending_exemption_incidents(
    Database& database) {
  using Out = std::vector<std::pair<std::string, std::string>>;
  auto run = [&]() -> base::Result<Out> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    ASSIGN_OR_RETURN(auto stmt, connection->prepare(PENDING_EXEMPTIONS_SQL));
    stmt.bind(1, static_cast<int>(pellis::EXEMPTION_STATUS_PENDING));
    Out out;
    for (;;) {
      ASSIGN_OR_RETURN(auto row, stmt.step());
      if (!row) break;
      ASSIGN_OR_RETURN(auto id, stmt.text("incident_id"));
      ASSIGN_OR_RETURN(auto context, stmt.text("product_context"));
      out.emplace_back(std::move(id), std::move(context));
    }
    return out;
  };
  return run().context("Failed to fetch exemption pending incidents");
}

// ---------------------------------------------------------------------------------------------
// Templates and brand profiles

namespace {

// The stored template of the pair, or none.
base::Result<std::optional<EventTemplate>> read_event_template(Database& database,
                                                               std::string_view template_id,
                                                               std::string_view event_type) {
  ASSIGN_OR_RETURN(auto connection, database.connection());
  ASSIGN_OR_RETURN(auto stmt, connection->prepare(GET_TEMPLATE_SQL));
  // The product type is fixed and not taken from the request, so an experience-monitoring template
  // of the event type qualifies whatever template id was asked for.
  stmt.bind(1, VANTOR_PRODUCT_TYPE).bind(2, template_id).bind(3, event_type);
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<EventTemplate>();
  EventTemplate out;
  ASSIGN_OR_RETURN(auto id, stmt.text("template_id"));
  ASSIGN_OR_RETURN(auto brand, stmt.text("brand_profile_id"));
  ASSIGN_OR_RETURN(auto product_type, stmt.int32("product_type"));
  ASSIGN_OR_RETURN(auto type, stmt.text("event_type"));
  ASSIGN_OR_RETURN(auto enabled, stmt.boolean("enabled"));
  ASSIGN_OR_RETURN(auto version, stmt.int64("version"));
  ASSIGN_OR_RETURN(auto data, stmt.blob("event_config_data"));
  out.template_id = std::move(id);
  out.brand_profile_id = std::move(brand);
  out.product_type = product_type;
  out.event_type = std::move(type);
  out.enabled = enabled;
  out.version = version;
  out.event_config_data = std::move(data);
  return std::optional<EventTemplate>(std::move(out));
}

// What a lookup makes of the stored answer: the row, else the default of the event type.
base::Result<EventTemplate> template_from(const Database& database,
                                          const base::Result<std::optional<EventTemplate>>& found,
                                          std::string_view template_id,
                                          std::string_view event_type) {
  // A failed query is returned as an error and not covered by a default, so a database fault does
  // not look like a template that was never configured.
  if (!found) {
    QLOG_ERROR("Database error querying event_template (template_id={}, event_type={}): {}",
               text::escape_control(template_id), text::escape_control(event_type),
               found.error().message());
    return found.error();
  }
  // Returned as a copy, because the answer may belong to a TemplateLookups that serves it again.
  if (found->has_value()) return **found;
  QLOG_WARN("Event template not found in db: template_id={}, event_type={}.",
            text::escape_control(template_id), text::escape_control(event_type));
  // The default depends on the event type alone; the template id plays no part in it.
  return get_default_template(database, event_type);
}

}  // namespace

base::Result<EventTemplate> get_event_template(Database& database, std::string_view template_id,
                                               std::string_view event_type) {
  return template_from(database, read_event_template(database, template_id, event_type),
                       template_id, event_type);
}

base::Result<EventTemplate> get_event_template(Database& database, std::string_view template_id,
                                               std::string_view event_type,
                                               TemplateLookups& lookups) {
  // Owned strings, because the map keeps the key longer than the views passed in need to live.
  auto key = std::make_pair(std::string(template_id), std::string(event_type));
  auto it = lookups.found_.find(key);
  // Whatever the database answered is kept: a row, a miss or an error. Later calls for the same
  // pair do not query again, so neither a new row nor a recovery is noticed while these lookups
  // are in use.
  if (it == lookups.found_.end()) {
    it = lookups.found_
             .emplace(std::move(key), read_event_template(database, template_id, event_type))
             .first;
  }
  // Run for every call, so a remembered miss or error is still logged each time and the default is
  // looked up afresh.
  return template_from(database, it->second, template_id, event_type);
}

// The last resort of a template lookup; it reads only memory and so works without the database. An
// event type without a default is NotFound.
base::Result<EventTemplate> get_default_template(const Database& database,
                                                 std::string_view event_type) {
  const auto& defaults = database.default_templates();
  if (auto it = defaults.find(event_type); it != defaults.end()) return it->second;
  QLOG_ERROR("No default template found for event_type={}", event_type);
  return base::Error(base::Code::NotFound,
                     fmt::format("Default event template not found: event_type={}", event_type));
}

// Differs from the template lookup in that a missing row always has a substitute: there is one
// default profile for all ids. Only a failed query is an error.
base::Result<BrandProfileInfo> get_brand_profile(Database& database,
                                                 std::string_view brand_profile_id) {
  auto run = [&]() -> base::Result<std::optional<BrandProfileInfo>> {
    ASSIGN_OR_RETURN(auto connection, database.connection());
    ASSIGN_OR_RETURN(auto stmt, connection->prepare(GET_BRAND_PROFILE_SQL));
    stmt.bind(1, brand_profile_id);
    ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) return std::optional<BrandProfileInfo>();
    ASSIGN_OR_RETURN(auto company, stmt.text("company_name"));
    ASSIGN_OR_RETURN(auto logo, stmt.text("logo_path"));
    ASSIGN_OR_RETURN(auto color, stmt.text("theme_color"));
    return std::optional<BrandProfileInfo>(
        BrandProfileInfo{std::move(company), std::move(logo), std::move(color)});
  };
  auto found = run();
  if (!found) {
    QLOG_ERROR("Database error querying brand_profile (brand_profile_id={}): {}",
               text::escape_control(brand_profile_id), found.error().message());
    return std::move(found).error();
  }
  if (found->has_value()) return std::move(**found);
  QLOG_DEBUG("Brand profile not found: {}. Using default brand profile.",
             text::escape_control(brand_profile_id));
  return database.default_brand_profile();
}

}  // namespace db

// ---- Configuration from the portal ----------------------------------------------------------
// Storing the portal's configuration: templates and brand profiles in one transaction, and the
// configuration and assets versions.
namespace db {

namespace {

// REPLACE removes a row with the same template id and event type before it inserts, so a template
// takes one row per event type and storing it again makes no duplicates.
constexpr std::string_view STORE_TEMPLATE_SQL =
    "REPLACE INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
    "enabled, event_config_data, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view STORE_BRAND_PROFILE_SQL =
    "REPLACE INTO brand_profiles (brand_profile_id, profile_name, company_name, logo_path, "
    "theme_color, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view BRAND_PROFILE_VERSION_SQL =
    "SELECT version FROM brand_profiles WHERE brand_profile_id = ?1 LIMIT 1";

// Filled in with the table, the key column and the parameter marks. SQLite cannot bind names as
// parameters, which is why STALE_TABLES restricts them; the ids themselves are bound.
constexpr std::string_view STALE_DELETE_SQL = "DELETE FROM {} WHERE {} NOT IN ({})";

// The only (table, key column) pairs whose names may be written into a stale-row deletion.
constexpr std::pair<std::string_view, std::string_view> STALE_TABLES[] = {
    {"event_templates", "template_id"},
    {"brand_profiles", "brand_profile_id"},
};

// Whole seconds since the Unix epoch, the unit of a protobuf Timestamp, so both can serve as a
// version.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes on the connection of store_config's open transaction and does not commit itself. Each
// event config becomes a row that repeats the template's own fields; a template without event
// configs stores no row.
base::Status store_templates(sqlite::Connection& connection,
                             const pellis::NotificationTemplate& tmpl) {
  QLOG_DEBUG("Storing NotificationTemplate {}", text::escape_control(tmpl.template_id()));
  // The portal's change time in seconds is the version; without one, the current time takes its
  // place.
  std::int64_t version = tmpl.has_updated_at() ? tmpl.updated_at().seconds() : now_seconds();
  std::size_t stored = 0;
  for (const auto& [event_type, event_config] : tmpl.event_configs()) {
    std::string data;
    if (!event_config.SerializeToString(&data)) {
      return base::Error(fmt::format("EventConfig of {} could not be serialized",
                                     text::escape_control(event_type)))
          .context("Failed to encode EventConfig");
    }
    const auto failed = [&event_type](base::Error error) {
      return std::move(error).context(fmt::format("Failed to store EventTemplate for event_type: {}",
                                                  text::escape_control(event_type)));
    };
    auto stmt = connection.prepare(STORE_TEMPLATE_SQL);
    if (!stmt) return failed(std::move(stmt).error());
    // The event config goes in as a blob because serialized protobuf is binary and may contain
    // zero bytes.
    stmt->bind(1, tmpl.template_id())
        .bind(2, tmpl.brand_profile_id())
        .bind(3, static_cast<std::int64_t>(tmpl.product_type()))
        .bind(4, event_type)
        .bind(5, static_cast<std::int64_t>(tmpl.enabled() ? 1 : 0))
        .bind_blob(6, data)
        .bind(7, version);
    if (auto done = stmt->execute(); !done) return failed(std::move(done).error());
    ++stored;
  }
  QLOG_INFO("Stored {} EventTemplate entries for NotificationTemplate {}", stored,
            text::escape_control(tmpl.template_id()));
  return {};
}

base::Status store_brand_profile(sqlite::Connection& connection, const pellis::BrandProfile& profile) {
  const std::string id = text::escape_control(profile.brand_profile_id());
  QLOG_DEBUG("Storing BrandProfile {}", id);
  std::string label = fmt::format("brand_profiles {}", id);
  // A null pointer tells the check that the profile has no change time, in which case it is always
  // written.
  auto needed = brand_profile_needs_update(connection, label, profile.brand_profile_id(),
                                           profile.has_updated_at() ? &profile.updated_at() : nullptr);
  if (!needed) return std::move(needed).error();
  // An unchanged or older profile counts as success, so store_config goes on with the next one.
  if (!*needed) return {};
  std::int64_t version = profile.has_updated_at() ? profile.updated_at().seconds() : now_seconds();
  auto failed = [&](base::Error error) {
    return std::move(error).context(fmt::format("Failed to store BrandProfile: {}", id));
  };
  auto stmt = connection.prepare(STORE_BRAND_PROFILE_SQL);
  if (!stmt) return failed(std::move(stmt).error());
  stmt->bind(1, profile.brand_profile_id())
      .bind(2, profile.profile_name())
      .bind(3, profile.company_name())
      .bind(4, profile.logo_file_name())
      .bind(5, profile.theme_color())
      .bind(6, version);
  if (auto done = stmt->execute(); !done) return failed(std::move(done).error());
  QLOG_INFO("Stored BrandProfile {}", id);
  return {};
}

// Written as decimal text, the form that parse_version reads back.
base::Status store_version(Database& database, std::string_view key, std::string_view name,
                           std::uint64_t version) {
  TRY(set_metadata_version(database, key, std::to_string(version)));
  QLOG_DEBUG("Updated {} version to {}", name, version);
  return {};
}

}  // namespace

// Deletions and writes share one transaction, so readers see the old configuration or the new one
// and no mixture, and any early return leaves the old one in place. The configuration's version is
// not recorded here; store_config_version does that in a separate step.
base::Status store_config(Database& database, const pellis::ConfigResponse& config) {
  QLOG_INFO("Storing PELLIS configuration: {} templates, {} brand profiles",
            config.templates_size(), config.brand_profiles_size());
  auto connection = database.connection();
  if (!connection) return std::move(connection).error().context("Failed to begin transaction");
  auto transaction = sqlite::Transaction::begin(**connection, /*immediate=*/true);
  if (!transaction) return std::move(transaction).error().context("Failed to begin transaction");

  std::vector<std::string> template_ids;
  template_ids.reserve(static_cast<std::size_t>(config.templates_size()));
  for (const auto& tmpl : config.templates()) template_ids.push_back(tmpl.template_id());
  // The ids that stay are those in the response. A response without templates leaves the stored
  // ones alone, since an empty list deletes nothing; the same goes for brand profiles below.
  TRY(delete_stale_entries(**connection, "event_templates", "template_id", template_ids));

  std::vector<std::string> profile_ids;
  profile_ids.reserve(static_cast<std::size_t>(config.brand_profiles_size()));
  for (const auto& profile : config.brand_profiles()) profile_ids.push_back(profile.brand_profile_id());
  TRY(delete_stale_entries(**connection, "brand_profiles", "brand_profile_id", profile_ids));

  // Templates are written every time, while a brand profile is skipped unless it is newer than the
  // stored one.
  for (const auto& tmpl : config.templates()) TRY(store_templates(**connection, tmpl));
  for (const auto& profile : config.brand_profiles()) TRY(store_brand_profile(**connection, profile));

  if (auto committed = transaction->commit(); !committed) {
    return std::move(committed).error().context("Failed to commit transaction");
  }
  QLOG_INFO("PELLIS configuration stored successfully");
  return {};
}

base::Status delete_stale_entries(sqlite::Connection& connection, std::string_view table,
                                  std::string_view key_column,
                                  const std::vector<std::string>& keep_ids) {
  // Table and column must match as a pair: "event_templates" with "brand_profile_id" is refused
  // although both names occur in the list.
  bool known = false;
  for (const auto& [t, c] : STALE_TABLES) known = known || (t == table && c == key_column);
  if (!known) {
    return base::Error(base::Code::InvalidArgument,
                       fmt::format("No stale-row deletion for {}.{}", table, key_column));
  }
  // SQLite accepts an empty list, and NOT IN () holds for every row, so without this return the
  // whole table would be emptied.
  if (keep_ids.empty()) return {};
  std::string marks;
  // Seven characters hold a separator, the question mark and four digits, so the text does not
  // have to grow for up to 9999 ids.
  marks.reserve(keep_ids.size() * 7);
  for (std::size_t i = 0; i < keep_ids.size(); ++i) {
    if (i != 0) marks += ", ";
    marks += fmt::format("?{}", i + 1);
  }
  std::string sql = fmt::format(STALE_DELETE_SQL, table, key_column, marks);
  // Not cached, since the text changes with the number of ids.
  auto stmt = connection.prepare(sql, /*cache=*/false);
  if (!stmt) return std::move(stmt).error();
  for (std::size_t i = 0; i < keep_ids.size(); ++i) {
    stmt->bind(static_cast<int>(i + 1), keep_ids[i]);
  }
  auto deleted = stmt->execute();
  if (!deleted) return std::move(deleted).error();
  if (*deleted > 0) QLOG_INFO("Deleted {} stale entries from {} table", *deleted, table);
  return {};
}

// Decides by whole seconds. With 1700 stored, 1701 asks for an update, while 1700 and 1600 do not,
// so an older delivery cannot replace a newer profile. The label serves only the log.
base::Result<bool> brand_profile_needs_update(sqlite::Connection& connection,
                                              std::string_view label, std::string_view id,
                                              const google::protobuf::Timestamp* updated_at) {
  if (updated_at == nullptr) {
    QLOG_INFO("{} has no updated_at timestamp, updating", label);
    return true;
  }
  auto stmt = connection.prepare(BRAND_PROFILE_VERSION_SQL);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) {
    QLOG_INFO("{} not found, inserting", label);
    return true;
  }
  auto stored = stmt->int64("version");
  if (!stored) return std::move(stored).error();
  if (*stored < updated_at->seconds()) {
    QLOG_INFO("{} timestamp changed: {} -> {}, updating", label, *stored, updated_at->seconds());
    return true;
  }
  QLOG_DEBUG("{} timestamp {} unchanged or older, skipping update", label, updated_at->seconds());
  return false;
}

// Accepts digits with at most one leading plus: "+42" gives 42, while an empty text, "-1", "++1",
// "12x" and 18446744073709551616, one above the 64-bit maximum, give nothing.
std::optional<std::uint64_t> parse_version(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  // Checked after the plus has been skipped, so a second sign or a lone plus is turned away here.
  if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A missing key and a text that is no version both give an empty optional, so callers treat them
// alike; only a failed read is an error.
base::Result<std::optional<std::uint64_t>> get_stored_version(Database& database,
                                                              std::string_view key) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, get_metadata_version(database, key));
  if (!text) return std::optional<std::uint64_t>();
  return parse_version(*text);
}

// The configuration and the assets have keys of their own, so one can be recorded as current while
// the other still has to be fetched.
base::Status store_config_version(Database& database, std::uint64_t version) {
  return store_version(database, CONFIG_VERSION_KEY, "pellis config", version);
}

base::Status store_assets_version(Database& database, std::uint64_t version) {
  return store_version(database, ASSETS_VERSION_KEY, "assets", version);
}

}  // namespace db
