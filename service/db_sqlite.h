// A small RAII layer over the SQLite C API: connections, prepared statements, transactions and a
// bounded connection pool.
//
// Every value reaches SQL through numbered parameters (?1, ?2 ...) bound with `Statement::bind`;
// statement texts are constants of the code. Errors carry SQLite's own message text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db::sqlite {

class Connection;
struct PoolState;

// One prepared statement. Statements obtained from `Connection::prepare` are cached on their
// connection; destroying the handle resets it and clears its bindings for the next use.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter numbers start at 1, as in "?1".
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::optional<std::int64_t> value);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);

  // Back to the start, bindings cleared, ready to bind and run again.
  void reset();

  // One step: true when a row is ready, false when the statement has finished.
  base::Result<bool> step();
  // Runs the statement to its end and returns the number of rows it changed.
  base::Result<std::int64_t> execute();

  // Columns of the current row by name. Each fails when the column does not exist, is NULL or
  // holds another storage class than the one asked for.
  base::Result<std::string> text(std::string_view column) const;
  base::Result<std::string> blob(std::string_view column) const;
  base::Result<std::int64_t> int64(std::string_view column) const;
  base::Result<std::int32_t> int32(std::string_view column) const;
  base::Result<bool> boolean(std::string_view column) const;
  // NULL yields nothing; any other storage class than INTEGER fails.
  base::Result<std::optional<std::int64_t>> optional_int64(std::string_view column) const;

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* stmt, bool cached);
  base::Result<int> column_index(std::string_view column) const;
  base::Error bind_error(int index) const;

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool cached_;
  base::Status bind_status_;  // the first failed bind, reported by step()
  // The column names, read from the statement at the first lookup by name: a row of fifteen
  // columns read by name would otherwise ask SQLite for over a hundred names.
  mutable std::vector<std::string> column_names_;
};

// One open database connection with its statement cache. Used by one thread at a time.
class Connection {
 public:
  // Opens (creating when missing) the file read-write, switches to WAL with synchronous NORMAL
  // and routes every statement's profile record to the TRACE level of the log.
  static base::Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                          std::chrono::milliseconds busy_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement of this connection, taken from the cache when it was prepared before. Texts that
  // vary from call to call (a list of placeholders) pass `cache` = false.
  base::Result<Statement> prepare(std::string_view sql, bool cache = true);
  // Runs a text of one or more statements without parameters (schema, pragmas, BEGIN/COMMIT).
  base::Status execute_script(std::string_view sql);
  // A cheap round trip through the engine: the connection answers and has no open transaction.
  bool healthy();

  sqlite3* handle() const { return db_; }
  std::string last_error() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  void give_back(sqlite3_stmt* stmt);

  sqlite3* db_;
  std::chrono::steady_clock::time_point opened_at_;
  struct CachedStatement {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
};

// BEGIN on construction; ROLLBACK on destruction unless `commit` succeeded.
class Transaction {
 public:
  static base::Result<Transaction> begin(Connection& connection, bool immediate = false);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  base::Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Write-ahead log pages after which the pool copies the log back into the database file (the
// size at which SQLite would do it inside a commit).
inline constexpr int WAL_CHECKPOINT_PAGES = 1000;

// SQLite keeps one write-ahead-log hook per connection. The pool installs its own on every
// connection it opens: after a commit that leaves the log at WAL_CHECKPOINT_PAGES pages or more,
// it has the pool's thread copy the log back, outside the commit. A module that installs a hook
// of its own over it must pass every call on to this one, or the log would be copied back by
// nobody (or, by SQLite's own means, inside the commit again).
struct WalHook {
  int (*callback)(void* context, sqlite3* db, const char* name, int pages) = nullptr;
  void* context = nullptr;

  int operator()(sqlite3* db, const char* name, int pages) const {
    return callback != nullptr ? callback(context, db, name, pages) : 0;
  }
};

struct PoolOptions {
  std::filesystem::path path;
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
  bool test_before_acquire = true;
  // How long one statement waits for another connection's write lock before SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
  // Told SQLite's words when a checkpoint of the housekeeping thread fails (on that thread); the
  // owner of the pool logs it.
  std::function<void(const std::string& error)> on_checkpoint_failure;
};

class Pool;

// A connection borrowed from the pool; goes back to it when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<PoolState> state, std::unique_ptr<Connection> connection);
  std::shared_ptr<PoolState> state_;
  std::unique_ptr<Connection> connection_;
};

// At most `max_connections` connections, opened on demand. A caller waits up to
// `acquire_timeout` for a free one; idle connections close after `idle_timeout` and every
// connection is replaced once it is older than `max_lifetime`.
class Pool {
 public:
  // Opens the first connection (and checks it) before returning, so a file that cannot be opened
  // fails here.
  static base::Result<std::unique_ptr<Pool>> open(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<PooledConnection> acquire();
  // Refuses new borrowers, waits until every borrowed connection is back and closes them all.
  void close();

  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  const PoolOptions& options() const { return options_; }
  // The hook the pool puts on each connection it opens (see WalHook).
  WalHook wal_hook() const;

 private:
  Pool(PoolOptions options, std::shared_ptr<PoolState> state);
  void reap_loop();
  void checkpoint();

  PoolOptions options_;
  std::shared_ptr<PoolState> state_;
  std::thread reaper_;
};

}  // namespace db::sqlite
