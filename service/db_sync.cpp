// Storing the portal's configuration: templates and brand profiles in one transaction, and the
// configuration and assets versions.
#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "pellis/config.pb.h"
#include "service/db.h"

namespace db {

namespace {

// REPLACE removes a row that collides on a unique key and inserts a new one, so a column not
// listed here would fall back to its default instead of keeping its old value.
constexpr std::string_view STORE_TEMPLATE_SQL =
    "REPLACE INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
    "enabled, event_config_data, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view STORE_BRAND_PROFILE_SQL =
    "REPLACE INTO brand_profiles (brand_profile_id, profile_name, company_name, logo_path, "
    "theme_color, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view BRAND_PROFILE_VERSION_SQL =
    "SELECT version FROM brand_profiles WHERE brand_profile_id = ?1 LIMIT 1";

// Filled by fmt with table, key column and placeholder list. SQL parameters can stand only for
// values, so the two names have to be written into the text, which is why delete_stale_entries
// checks them against STALE_TABLES first.
constexpr std::string_view STALE_DELETE_SQL = "DELETE FROM {} WHERE {} NOT IN ({})";

// The only (table, key column) pairs whose names may be written into a stale-row deletion.
constexpr std::pair<std::string_view, std::string_view> STALE_TABLES[] = {
    {"event_templates", "template_id"},
    {"brand_profiles", "brand_profile_id"},
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes one row per event config, all carrying the same version: the template's updated_at, or
// the current time when it has none. A template without event configs writes nothing. An error
// returns at once with earlier rows already written, so the caller's transaction is what undoes
// them.
base::Status store_templates(sqlite::Connection& connection,
                             const pellis::NotificationTemplate& tmpl) {
  QLOG_DEBUG("Storing NotificationTemplate {}", text::escape_control(tmpl.template_id()));
  std::int64_t version = tmpl.has_updated_at() ? tmpl.updated_at().seconds() : now_seconds();
  std::size_t stored = 0;
  for (const auto& [event_type, event_config] : tmpl.event_configs()) {
    std::string data;
    if (!event_config.SerializeToString(&data)) {
      return base::Error(fmt::format("EventConfig of {} could not be serialized", event_type))
          .context("Failed to encode EventConfig");
    }
    // The handle ends with each pass of the loop, which returns the statement to the connection's
    // cache reset and unbound, so the next pass reuses it instead of compiling the text again.
    auto stmt = connection.prepare(STORE_TEMPLATE_SQL);
    if (!stmt) {
      return std::move(stmt).error().context(
          fmt::format("Failed to store EventTemplate for event_type: {}", event_type));
    }
    // The bind chain has no error checks of its own: the statement remembers the first failed bind
    // and reports it once it is run.
    stmt->bind(1, tmpl.template_id())
        .bind(2, tmpl.brand_profile_id())
        .bind(3, static_cast<std::int64_t>(tmpl.product_type()))
        .bind(4, event_type)
        .bind(5, static_cast<std::int64_t>(tmpl.enabled() ? 1 : 0))
        .bind_blob(6, data)
        .bind(7, version);
    if (auto done = stmt->execute(); !done) {
      return std::move(done).error().context(
          fmt::format("Failed to store EventTemplate for event_type: {}", event_type));
    }
    ++stored;
  }
  QLOG_INFO("Stored {} EventTemplate entries for NotificationTemplate {}", stored,
            text::escape_control(tmpl.template_id()));
  return {};
}

base::Status store_brand_profile(sqlite::Connection& connection, const pellis::BrandProfile& profile) {
  QLOG_DEBUG("Storing BrandProfile {}", profile.brand_profile_id());
  std::string label = fmt::format("brand_profiles {}", profile.brand_profile_id());
  // The null pointer matters: protobuf returns a default message with 0 seconds for an unset
  // field, which would be compared as a very old timestamp instead of forcing the write.
  auto needed = brand_profile_needs_update(connection, label, profile.brand_profile_id(),
                                           profile.has_updated_at() ? &profile.updated_at() : nullptr);
  if (!needed) return std::move(needed).error();
  if (!*needed) return {};
  std::int64_t version = profile.has_updated_at() ? profile.updated_at().seconds() : now_seconds();
  auto failed = [&](base::Error error) {
    return std::move(error).context(
        fmt::format("Failed to store BrandProfile: {}", profile.brand_profile_id()));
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
  QLOG_INFO("Stored BrandProfile {}", profile.brand_profile_id());
  return {};
}

base::Status store_version(Database& database, std::string_view key, std::string_view name,
                           std::uint64_t version) {
  TRY(set_metadata_version(database, key, std::to_string(version)));
  QLOG_DEBUG("Updated {} version to {}", name, version);
  return {};
}

}  // namespace

// Replaces the stored configuration in one transaction: rows whose ids are gone are deleted, then
// templates and profiles are written. Any early return leaves the transaction uncommitted, and its
// destructor rolls everything back. It is declared after the connection and so destroyed first,
// while the connection is still borrowed.
base::Status store_config(Database& database, const pellis::ConfigResponse& config) {
  QLOG_INFO("Storing PELLIS configuration: {} templates, {} brand profiles",
            config.templates_size(), config.brand_profiles_size());
  auto connection = database.connection();
  if (!connection) return std::move(connection).error().context("Failed to begin transaction");
  // Immediate mode takes the write lock at BEGIN, so a wait for another writer happens here,
  // before any row has been read or changed.
  auto transaction = sqlite::Transaction::begin(**connection, /*immediate=*/true);
  if (!transaction) return std::move(transaction).error().context("Failed to begin transaction");

  std::vector<std::string> template_ids;
  template_ids.reserve(static_cast<std::size_t>(config.templates_size()));
  for (const auto& tmpl : config.templates()) template_ids.push_back(tmpl.template_id());
  TRY(delete_stale_entries(**connection, "event_templates", "template_id", template_ids));

  std::vector<std::string> profile_ids;
  profile_ids.reserve(static_cast<std::size_t>(config.brand_profiles_size()));
  for (const auto& profile : config.brand_profiles()) profile_ids.push_back(profile.brand_profile_id());
  TRY(delete_stale_entries(**connection, "brand_profiles", "brand_profile_id", profile_ids));

  for (const auto& tmpl : config.templates()) TRY(store_templates(**connection, tmpl));
  // Unlike templates, which are rewritten on every call, a profile is skipped when its stored
  // version is already as new.
  for (const auto& profile : config.brand_profiles()) TRY(store_brand_profile(**connection, profile));

  if (auto committed = transaction->commit(); !committed) {
    return std::move(committed).error().context("Failed to commit transaction");
  }
  QLOG_INFO("PELLIS configuration stored successfully");
  return {};
}

// Deletes the rows whose key is not in keep_ids. The table and column must match as a pair from
// STALE_TABLES; event_templates with brand_profile_id, for example, is refused with
// InvalidArgument before any SQL is built.
base::Status delete_stale_entries(sqlite::Connection& connection, std::string_view table,
                                  std::string_view key_column,
                                  const std::vector<std::string>& keep_ids) {
  bool known = false;
  for (const auto& [t, c] : STALE_TABLES) known = known || (t == table && c == key_column);
  if (!known) {
    return base::Error(base::Code::InvalidArgument,
                       fmt::format("No stale-row deletion for {}.{}", table, key_column));
  }
  // SQLite accepts an empty list, and NOT IN () is true for every row, so without this return an
  // empty keep_ids would clear the whole table.
  if (keep_ids.empty()) return {};
  std::string marks;
  // Seven bytes cover a separator and a mark up to ", ?9999"; this is only a size estimate, and
  // the string still grows if needed.
  marks.reserve(keep_ids.size() * 7);
  for (std::size_t i = 0; i < keep_ids.size(); ++i) {
    if (i != 0) marks += ", ";
    // Marks count from 1 while i counts from 0, so three ids give "?1, ?2, ?3". The bind loop
    // below uses the same i + 1.
    marks += fmt::format("?{}", i + 1);
  }
  std::string sql = fmt::format(STALE_DELETE_SQL, table, key_column, marks);
  // The text changes with the number of ids, so caching it would keep one more statement for each
  // list length seen.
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

// Decides by comparing whole seconds; the caller stores the same seconds as the version. A missing
// timestamp or a missing row means true.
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
  // A NULL or non-integer version is an error here, not a reason to update, and it makes
  // store_config roll back.
  auto stored = stmt->int64("version");
  if (!stored) return std::move(stored).error();
  // Strictly older only: with 100 stored, an incoming 101 updates, while 100 or 90 is skipped.
  if (*stored < updated_at->seconds()) {
    QLOG_INFO("{} timestamp changed: {} -> {}, updating", label, *stored, updated_at->seconds());
    return true;
  }
  QLOG_DEBUG("{} timestamp {} unchanged or older, skipping update", label, updated_at->seconds());
  return false;
}

// Accepts decimal digits with at most one leading plus, and the whole text must be used: "+42"
// gives 42, while "", "-1", "++5" and "42x" give nothing.
std::optional<std::uint64_t> parse_version(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars does not accept a plus sign, so it is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The first test catches values beyond 64 bits, such as 18446744073709551616; the second catches
  // trailing characters.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// An absent key and a text that does not parse both yield an empty optional; only a failed read is
// an error.
base::Result<std::optional<std::uint64_t>> get_stored_version(Database& database,
                                                              std::string_view key) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, get_metadata_version(database, key));
  if (!text) return std::optional<std::uint64_t>();
  return parse_version(*text);
}

// store_config does not record this version itself, so its caller has to make this call
// separately.
base::Status store_config_version(Database& database, std::uint64_t version) {
  return store_version(database, CONFIG_VERSION_KEY, "pellis config", version);
}

base::Status store_assets_version(Database& database, std::uint64_t version) {
  return store_version(database, ASSETS_VERSION_KEY, "assets", version);
}

}  // namespace db
