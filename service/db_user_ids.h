// The distinct stored user ids of a Database, kept in memory for the history and the deletions.
//
// The history and the bulk deletion compare the caller with every distinct stored user id in C++:
// the match folds the letter case of the stored side, which no index answers. Walking
// idx_events_user_id for them costs one index seek per stored id (about 2 ms for a thousand
// users), so the set is kept here: read once from the index, then extended by every store before
// its commit. Ids whose rows were deleted may stay; a stale id costs one empty range scan, and the
// rows are still selected by exact equality on the matching ids, so a row of another user can
// never come back.
//
// Rows that reach `events` through other statements (anything run on Database::connection() by
// another module) are noticed by hooks on every connection this Database hands out: from the
// first such row until its transaction ends the write counts as in flight, and its end moves
// `generation` on. A reader reads `generation` before its transaction takes its snapshot and uses
// the set only when it was filled at that same generation and nothing is in flight; otherwise it
// reads the ids from the index inside its snapshot and adds them to the set.
//
// Commits of other connections to the file (another Database, another process, the sqlite3
// tool) are noticed through SQLite's data version of the reading connection: when it changed
// since that connection's previous snapshot, the ids are read from the index again. The service
// takes its connections one at a time, and the pool hands back the most recently returned one, so
// its own commits rarely change the data version of the connection that reads next.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "service/db_sqlite.h"

struct sqlite3;

namespace db {

// The user match of the history, the deletions and the exemption ownership check: the stored id,
// lower-cased in ASCII as SQLite's lower() does, equals `user_lower`, begins with `user_lower`
// followed by "@", or ends with "\" followed by `user_lower`. Plain text comparisons: "_" and
// "%" in a name are ordinary characters.
bool user_matches(std::string_view stored_user_id, std::string_view user_lower);

// Full Unicode lower-casing of a user identity, as applied to the caller's side of the match.
std::string lowercase_user_id(std::string_view user_id);

struct UserIdCache;

// What the hooks of one connection know.
struct ConnectionHooks {
  UserIdCache* cache;
  // The pool's hook that ours takes the place of; every commit is passed on to it.
  sqlite::WalHook pool_wal_hook;
  bool counted = false;  // this connection's open transaction wrote an unaccounted row
  // The data version of this connection's last snapshot that checked the set; only the thread
  // holding the connection touches it.
  std::optional<std::int64_t> data_version;
};

struct UserIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

struct UserIdCache {
  std::mutex mu;
  std::unordered_set<std::string, UserIdHash, std::equal_to<>> ids;  // under mu
  std::uint64_t loaded_generation = 0;                                 // under mu
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::int64_t> in_flight{0};
  std::unordered_map<sqlite3*, std::unique_ptr<ConnectionHooks>> hooks;  // under mu

  // An unaccounted write of this connection ended (committed or rolled back).
  void end_write(ConnectionHooks& hooks_of_connection);

  // Adds an id that this module's own store writes (accounted for directly).
  void add(std::string_view id);

  // The known ids that `user_matches` `user_lower`, sorted.
  [[nodiscard]] std::vector<std::string> filter(std::string_view user_lower) const;

  // The stored ids that match `user_lower`, for a transaction of `connection` that has taken its
  // snapshot (with `data_version`) after `seen_generation` was read.
  base::Result<std::vector<std::string>> matching(sqlite::Connection& connection,
                                                  std::string_view user_lower,
                                                  std::uint64_t seen_generation,
                                                  std::int64_t data_version);
};

// Every distinct stored user id, read from the index (one seek per distinct id).
base::Result<std::vector<std::string>> scan_user_ids(sqlite::Connection& connection);

// Installs the hooks that account for rows other statements write to `events` on a connection
// handed out by the Database (again on every hand-out; a no-op when already there). The
// connection's write-ahead-log hook passes each commit on to `pool_wal_hook`, the one it replaces.
void install_hooks(UserIdCache& cache, sqlite3* handle, sqlite::WalHook pool_wal_hook);

// Marks this thread's writes to `events` as accounted for (the caller adds their ids itself) for
// the life of the object.
class AccountedWrite {
 public:
  AccountedWrite();
  ~AccountedWrite();
  AccountedWrite(const AccountedWrite&) = delete;
  AccountedWrite& operator=(const AccountedWrite&) = delete;
};

}  // namespace db
