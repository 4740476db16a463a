#include "service/db_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "logger/logger.h"

namespace db::sqlite {

namespace {

std::string errmsg(sqlite3* db) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return text != nullptr ? std::string(text) : std::string("unknown SQLite error");
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The driver's own per-statement record: the statement text (never the bound values, which may
// hold user texts) and how long it ran. TRACE only, so the service's debug filter drops it.
int trace_callback(unsigned type, void*, void* p, void* x) {
  if (type != SQLITE_TRACE_PROFILE || !logger::enabled(logger::Level::Trace)) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const auto nanoseconds = *static_cast<sqlite3_int64*>(x);
  const char* sql = sqlite3_sql(stmt);
  logger::write_library_log(
      logger::Level::Trace, "sqlite",
      fmt::format("{}; elapsed={:.3}ms", sql != nullptr ? sql : "",
                  static_cast<double>(nanoseconds) / 1e6));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection* connection, sqlite3_stmt* stmt, bool cached)
    : connection_(connection), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(other.stmt_),
      cached_(other.cached_),
      bind_status_(std::move(other.bind_status_)),
      column_names_(std::move(other.column_names_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    connection_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

base::Error Statement::bind_error(int index) const {
  return base::Error(
      fmt::format("Failed to bind parameter ?{}: {}", index, errmsg(sqlite3_db_handle(stmt_))));
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && bind_status_) {
    bind_status_ = bind_error(index);
  }
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK && bind_status_) {
    bind_status_ = bind_error(index);
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
          SQLITE_OK &&
      bind_status_) {
    bind_status_ = bind_error(index);
  }
  return *this;
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                         : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(),
                                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_status_) bind_status_ = bind_error(index);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && bind_status_) {
    bind_status_ = bind_error(index);
  }
  return *this;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_status_ = {};
}

base::Result<bool> Statement::step() {
  if (!bind_status_) return bind_status_.error();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Error(errmsg(sqlite3_db_handle(stmt_)));
}

base::Result<std::int64_t> Statement::execute() {
  for (;;) {
    ASSIGN_OR_RETURN(auto row, step());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

base::Result<int> Statement::column_index(std::string_view column) const {
  const int count = sqlite3_column_count(stmt_);
  if (column_names_.size() != static_cast<std::size_t>(count)) {
    column_names_.clear();
    column_names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      // No name (out of memory): a text no lookup equals, as before.
      column_names_.emplace_back(name != nullptr ? name : std::string(1, '\0'));
    }
  }
  for (int i = 0; i < count; ++i) {
    if (column_names_[static_cast<std::size_t>(i)] == column) return i;
  }
  return base::Error(fmt::format("no column found for name: {}", column));
}

namespace {
base::Error type_error(std::string_view column, int actual, const char* expected) {
  return base::Error(fmt::format("error occurred while decoding column \"{}\": {} is not {}",
                                 column, storage_class_name(actual), expected));
}
}  // namespace

base::Result<std::string> Statement::text(std::string_view column) const {
  ASSIGN_OR_RETURN(auto index, column_index(column));
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return type_error(column, type, "TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

base::Result<std::string> Statement::blob(std::string_view column) const {
  ASSIGN_OR_RETURN(auto index, column_index(column));
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) return type_error(column, type, "BLOB");
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

base::Result<std::int64_t> Statement::int64(std::string_view column) const {
  ASSIGN_OR_RETURN(auto index, column_index(column));
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return type_error(column, type, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

base::Result<std::int32_t> Statement::int32(std::string_view column) const {
  ASSIGN_OR_RETURN(auto value, int64(column));
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return base::Error(fmt::format(
        "error occurred while decoding column \"{}\": {} does not fit a 32-bit integer", column,
        value));
  }
  return static_cast<std::int32_t>(value);
}

base::Result<bool> Statement::boolean(std::string_view column) const {
  ASSIGN_OR_RETURN(auto value, int64(column));
  return value != 0;
}

base::Result<std::optional<std::int64_t>> Statement::optional_int64(
    std::string_view column) const {
  ASSIGN_OR_RETURN(auto index, column_index(column));
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return type_error(column, type, "INTEGER");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

base::Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                             std::chrono::milliseconds busy_timeout) {
  // An absolute path never reads as a "file:" URI, whatever the library's URI setting.
  std::error_code ec;
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) absolute = path;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(absolute.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string text = errmsg(raw);
    sqlite3_close_v2(raw);
    return base::Error(fmt::format("{}: {}", text, absolute.string()));
  }
  std::unique_ptr<Connection> connection(new Connection(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  sqlite3_trace_v2(raw, SQLITE_TRACE_PROFILE, &trace_callback, nullptr);

  {
    auto mode = connection->prepare("PRAGMA journal_mode = WAL");
    if (!mode) return std::move(mode).error();
    ASSIGN_OR_RETURN(auto row, mode->step());
    ASSIGN_OR_RETURN(auto value, row ? mode->text("journal_mode") : base::Result<std::string>(std::string()));
    if (value != "wal") {
      return base::Error(fmt::format("journal mode WAL refused (got \"{}\")", value));
    }
  }
  // 8 MiB of page cache (the library default is 2 MiB): the history's index seeks stay in memory.
  // The write-ahead log is reused from its start after each checkpoint but never shrinks by
  // itself, so one large write (a configuration store, a burst of incidents) would leave it at
  // its high-water size for good: cap what stays on disk once the log restarts at 4 MiB.
  if (auto status = connection->execute_script(
          "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8192; "
          "PRAGMA journal_size_limit = 4194304");
      !status) {
    return std::move(status).error();
  }
  return connection;
}

base::Result<Statement> Connection::prepare(std::string_view sql, bool cache) {
  if (!cache) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt);
      return base::Error(errmsg(db_));
    }
    return Statement(this, stmt, false);
  }
  auto it = cache_.find(sql);  // no copy of the text on the hot path
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Error(errmsg(db_));
  }
  if (it != cache_.end()) return Statement(this, stmt, false);  // the cached one is busy
  cache_.emplace(std::string(sql), CachedStatement{stmt, true});
  return Statement(this, stmt, true);
}

void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, cached] : cache_) {
    if (cached.stmt == stmt) {
      cached.in_use = false;
      return;
    }
  }
}

base::Status Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : errmsg(db_);
    sqlite3_free(message);
    return base::Error(std::move(error));
  }
  return {};
}

bool Connection::healthy() {
  if (sqlite3_get_autocommit(db_) == 0) return false;  // a transaction was left open
  auto stmt = prepare("SELECT 1");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

std::string Connection::last_error() const { return errmsg(db_); }

// ---------------------------------------------------------------------------------------------
// Transaction

namespace {
// BEGIN, COMMIT and ROLLBACK as cached statements: every store and listing runs them, and
// parsing them anew each time costs more than the rest of a small read.
base::Status run_cached(Connection& connection, std::string_view sql) {
  ASSIGN_OR_RETURN(auto stmt, connection.prepare(sql));
  TRY(stmt.step());
  return {};
}
}  // namespace

base::Result<Transaction> Transaction::begin(Connection& connection, bool immediate) {
  if (auto status = run_cached(connection, immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !status) {
    return std::move(status).error();
  }
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)run_cached(*connection_, "ROLLBACK");
}

base::Status Transaction::commit() {
  if (connection_ == nullptr) return base::Error("transaction already finished");
  auto status = run_cached(*connection_, "COMMIT");
  if (status) connection_ = nullptr;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Pool

struct PoolState {
  explicit PoolState(PoolOptions o) : options(std::move(o)) {}

  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
    return now - c.opened_at() >= options.max_lifetime;
  }

  PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Wakes the pool's own thread: closing, a checkpoint due, or an idle connection that is due
  // before the thread's next round (not every connection given back).
  std::condition_variable housekeeping;
  // When the pool's thread wakes next on its own.
  std::chrono::steady_clock::time_point housekeeping_at = std::chrono::steady_clock::time_point::max();
  std::deque<Idle> idle;  // most recently returned at the back
  std::size_t open = 0;   // idle + borrowed + being opened
  bool closed = false;
  // Set after a commit that left the write-ahead log at or above the checkpoint size.
  std::atomic<bool> checkpoint_due{false};
};

namespace {

// After every commit: once the write-ahead log holds WAL_CHECKPOINT_PAGES pages, the pool's
// thread copies it back into the database file. SQLite would otherwise do that inside the commit
// that crossed the mark, syncing the files to disk while the caller (and every task queued
// behind the service's database lock) waits.
int on_wal_commit(void* context, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* state = static_cast<PoolState*>(context);
  if (pages < WAL_CHECKPOINT_PAGES || state->checkpoint_due.exchange(true)) return SQLITE_OK;
  { std::lock_guard lock(state->mu); }  // the pool's thread is waiting or will see the flag
  state->housekeeping.notify_all();
  return SQLITE_OK;
}

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<PoolState> state,
                                   std::unique_ptr<Connection> connection)
    : state_(std::move(state)), connection_(std::move(connection)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : state_(std::move(other.state_)), connection_(std::move(other.connection_)) {}

PooledConnection::~PooledConnection() {
  if (!connection_ || !state_) return;
  const auto now = std::chrono::steady_clock::now();
  // A connection left inside a transaction is not handed to the next borrower.
  const bool keep = sqlite3_get_autocommit(connection_->handle()) != 0;
  std::unique_ptr<Connection> drop;
  bool wake_housekeeping = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || !keep || state_->expired(*connection_, now)) {
      drop = std::move(connection_);
      --state_->open;
    } else {
      // The pool's thread wakes for it only when it is due before the thread's next round.
      const auto due = std::min(now + state_->options.idle_timeout,
                                connection_->opened_at() + state_->options.max_lifetime);
      if (due < state_->housekeeping_at) {
        state_->housekeeping_at = due;
        wake_housekeeping = true;
      }
      state_->idle.push_back({std::move(connection_), now});
    }
  }
  state_->cv.notify_all();
  if (wake_housekeeping) state_->housekeeping.notify_all();
  drop.reset();
}

Pool::Pool(PoolOptions options, std::shared_ptr<PoolState> state)
    : options_(std::move(options)), state_(std::move(state)) {
  reaper_ = std::thread([this] { reap_loop(); });
}

Pool::~Pool() { close(); }

base::Result<std::unique_ptr<Pool>> Pool::open(PoolOptions options) {
  auto state = std::make_shared<PoolState>(options);
  std::unique_ptr<Pool> pool(new Pool(std::move(options), state));
  // The first connection proves that the file can be opened and answers.
  TRY(pool->acquire());
  return pool;
}

base::Result<PooledConnection> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->closed) return base::Error("attempted to acquire a connection on a closed pool");
    while (!state_->idle.empty()) {
      auto entry = std::move(state_->idle.back());
      state_->idle.pop_back();
      const auto now = std::chrono::steady_clock::now();
      if (state_->expired(*entry.connection, now) ||
          now - entry.since >= options_.idle_timeout) {
        --state_->open;
        lock.unlock();
        entry.connection.reset();
        lock.lock();
        continue;
      }
      lock.unlock();
      if (options_.test_before_acquire && !entry.connection->healthy()) {
        entry.connection.reset();
        lock.lock();
        --state_->open;
        continue;
      }
      return PooledConnection(state_, std::move(entry.connection));
    }
    if (state_->open < options_.max_connections) {
      ++state_->open;
      lock.unlock();
      auto connection = Connection::open(options_.path, options_.busy_timeout);
      // In place of SQLite's own checkpoint inside the commit.
      if (connection) {
        const WalHook hook = wal_hook();
        sqlite3_wal_hook((*connection)->handle(), hook.callback, hook.context);
      }
      if (!connection || (options_.test_before_acquire && !(*connection)->healthy())) {
        base::Error error = connection ? base::Error((*connection)->last_error())
                                       : std::move(connection).error();
        {
          std::lock_guard relock(state_->mu);
          --state_->open;
        }
        state_->cv.notify_all();
        return error;
      }
      return PooledConnection(state_, std::move(*connection));
    }
    if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
        state_->idle.empty() && state_->open >= options_.max_connections) {
      return base::Error(fmt::format(
          "pool timed out while waiting for an open connection ({} ms)",
          options_.acquire_timeout.count()));
    }
  }
}

void Pool::reap_loop() {
  std::unique_lock lock(state_->mu);
  while (!state_->closed) {
    if (state_->checkpoint_due.load()) {
      lock.unlock();
      checkpoint();
      lock.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(60);
    std::vector<std::unique_ptr<Connection>> drop;
    for (auto it = state_->idle.begin(); it != state_->idle.end();) {
      const auto idle_end = it->since + options_.idle_timeout;
      const auto life_end = it->connection->opened_at() + options_.max_lifetime;
      if (now >= idle_end || now >= life_end) {
        drop.push_back(std::move(it->connection));
        it = state_->idle.erase(it);
        --state_->open;
      } else {
        next = std::min({next, idle_end, life_end});
        ++it;
      }
    }
    if (!drop.empty()) {
      lock.unlock();
      drop.clear();
      state_->cv.notify_all();
      lock.lock();
      continue;
    }
    state_->housekeeping_at = next;
    state_->housekeeping.wait_until(lock, next, [&] {
      return state_->closed || state_->checkpoint_due.load() || state_->housekeeping_at < next;
    });
  }
}

void Pool::checkpoint() {
  // Cleared first: a commit that crosses the mark meanwhile asks for the next round.
  state_->checkpoint_due.store(false);
  auto connection = acquire();
  if (!connection) return;  // closing, or every connection busy for the acquire time
  // Passive: copies what no reader still needs and never waits for a writer or a reader; what
  // is left is copied in a later round.
  const int rc = sqlite3_wal_checkpoint_v2((*connection)->handle(), nullptr,
                                           SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    if (state_->options.on_checkpoint_failure) {
      state_->options.on_checkpoint_failure((*connection)->last_error());
    }
  }
}

void Pool::close() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
  state_->housekeeping.notify_all();
  // Borrowed connections close as they come back (see ~PooledConnection).
  state_->cv.wait(lock, [&] { return state_->open == state_->idle.size(); });
  auto idle = std::move(state_->idle);
  state_->idle.clear();
  state_->open = 0;
  lock.unlock();
  idle.clear();
  if (reaper_.joinable()) reaper_.join();
}

WalHook Pool::wal_hook() const { return WalHook{&on_wal_commit, state_.get()}; }

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

}  // namespace db::sqlite
