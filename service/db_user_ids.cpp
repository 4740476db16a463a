#include "service/db_user_ids.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace db {

namespace {

// Distinct stored user ids, one index seek each (a loose scan of idx_events_user_id).
constexpr std::string_view FIRST_USER_ID_SQL =
    "SELECT user_id FROM events ORDER BY user_id LIMIT 1";
constexpr std::string_view NEXT_USER_ID_SQL =
    "SELECT user_id FROM events WHERE user_id > ?1 ORDER BY user_id LIMIT 1";

}  // namespace

std::string lowercase_user_id(std::string_view user_id) { return text::unicode_lower(user_id); }

namespace {
// Whether `stored` (folded for ASCII letters) equals `lower` at `offset`.
bool folded_equal_at(std::string_view stored, std::size_t offset, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (text::ascii_lower(stored[offset + i]) != lower[i]) return false;
  }
  return true;
}
}  // namespace

bool user_matches(std::string_view stored, std::string_view user_lower) {
  const std::size_t n = user_lower.size();
  if (stored.size() == n) return folded_equal_at(stored, 0, user_lower);
  if (stored.size() <= n) return false;
  // The name followed by "@" and anything, or anything followed by "\" and the name.
  if (stored[n] == '@' && folded_equal_at(stored, 0, user_lower)) return true;
  return stored[stored.size() - n - 1] == '\\' &&
         folded_equal_at(stored, stored.size() - n, user_lower);
}

base::Result<std::vector<std::string>> scan_user_ids(sqlite::Connection& connection) {
  std::vector<std::string> out;
  ASSIGN_OR_RETURN(auto first, connection.prepare(FIRST_USER_ID_SQL));
  ASSIGN_OR_RETURN(auto row, first.step());
  if (!row) return out;
  ASSIGN_OR_RETURN(auto current, first.text("user_id"));
  std::string id = std::move(current);

  ASSIGN_OR_RETURN(auto next, connection.prepare(NEXT_USER_ID_SQL));
  for (;;) {
    out.push_back(id);
    next.reset();
    next.bind(1, id);
    ASSIGN_OR_RETURN(auto more, next.step());
    if (!more) break;
    ASSIGN_OR_RETURN(auto value, next.text("user_id"));
    id = std::move(value);
  }
  return out;
}

namespace {

// Set around this module's own writes to `events`, whose user ids are accounted for directly.
thread_local bool t_accounted_write = false;

}  // namespace

AccountedWrite::AccountedWrite() { t_accounted_write = true; }
AccountedWrite::~AccountedWrite() { t_accounted_write = false; }

void UserIdCache::end_write(ConnectionHooks& hooks_of_connection) {
  if (!hooks_of_connection.counted) return;
  hooks_of_connection.counted = false;
  generation.fetch_add(1);  // before the in-flight count drops: see matching()
  in_flight.fetch_sub(1);
}

void UserIdCache::add(std::string_view id) {
  std::lock_guard lock(mu);
  if (ids.find(id) == ids.end()) ids.emplace(id);
}

std::vector<std::string> UserIdCache::filter(std::string_view user_lower) const {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (user_matches(id, user_lower)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> UserIdCache::matching(sqlite::Connection& connection,
                                                             std::string_view user_lower,
                                                             std::uint64_t seen_generation,
                                                             std::int64_t data_version) {
  {
    std::lock_guard lock(mu);
    auto found = hooks.find(connection.handle());
    ConnectionHooks* own = found != hooks.end() ? found->second.get() : nullptr;
    const bool foreign_commit = own == nullptr || own->data_version != data_version;
    if (own != nullptr) own->data_version = data_version;
    // An unaccounted write of ours committed inside our snapshot either is still in flight or
    // has moved `generation` past `seen_generation` (it moves before the in-flight count drops).
    if (!foreign_commit && loaded_generation == seen_generation && in_flight.load() == 0 &&
        generation.load() == seen_generation) {
      return filter(user_lower);
    }
  }
  ASSIGN_OR_RETURN(auto scanned, scan_user_ids(connection));
  std::lock_guard lock(mu);
  for (auto& id : scanned) ids.insert(std::move(id));
  loaded_generation = std::max(loaded_generation, seen_generation);
  return filter(user_lower);
}

namespace {

void on_update(void* arg, int operation, const char*, const char* table, sqlite3_int64) {
  auto* hooks = static_cast<ConnectionHooks*>(arg);
  if (operation == SQLITE_DELETE || t_accounted_write || hooks->counted ||
      std::strcmp(table, "events") != 0) {
    return;
  }
  hooks->counted = true;
  hooks->cache->in_flight.fetch_add(1);
}

void on_rollback(void* arg) {
  auto* hooks = static_cast<ConnectionHooks*>(arg);
  hooks->cache->end_write(*hooks);
}

// Runs after every commit that wrote to the WAL, in place of the pool's hook, which it then
// calls: the pool's thread copies the log back. (A checkpoint here would run inside the commit,
// syncing the files to disk while every store queued behind the database lock waits.)
int on_wal_commit(void* arg, sqlite3* handle, const char* database_name, int pages) {
  auto* hooks = static_cast<ConnectionHooks*>(arg);
  hooks->cache->end_write(*hooks);
  return hooks->pool_wal_hook(handle, database_name, pages);
}

}  // namespace

void install_hooks(UserIdCache& cache, sqlite3* handle, sqlite::WalHook pool_wal_hook) {
  std::lock_guard lock(cache.mu);
  auto& hooks = cache.hooks[handle];
  if (!hooks) hooks = std::make_unique<ConnectionHooks>(ConnectionHooks{&cache, pool_wal_hook});
  void* previous = sqlite3_update_hook(handle, &on_update, hooks.get());
  if (previous == hooks.get()) return;  // installed when this connection was handed out before
  // A new connection, possibly at the address of a closed one whose open transaction the close
  // rolled back.
  if (hooks->counted) cache.end_write(*hooks);
  hooks->data_version.reset();
  hooks->pool_wal_hook = pool_wal_hook;
  sqlite3_rollback_hook(handle, &on_rollback, hooks.get());
  sqlite3_wal_hook(handle, &on_wal_commit, hooks.get());
}

}  // namespace db
