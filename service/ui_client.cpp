#include "service/ui_client.h"

#include <sys/socket.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <compare>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/accept_loop.h"
#include "base/ipc_session.h"
#include "base/locale.h"
#include "base/paths.h"
#include "base/record_scope.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/vantor/analytics.pb.h"
#include "proto/decode.h"
#include "proto/names.h"
#include "service/db.h"
#include "service/incident.h"
#include "ui.pb.h"

namespace ui_client {

// ---- Server and connections ----------------------------------------------------------------

namespace {

using ipc_client::IpcSocket;
using notification_app::FrameQueueRef;
using UiSessionLink = ipc_client::Session<notification_app::FrameQueue>;

// Every connection is this session: one desktop program at a time.
constexpr std::uint32_t SESSION_ID = 0;

svc::LiveCount& connection_count() {
  static svc::LiveCount count;
  return count;
}

// What a refused connection is refused for: a peer of a user who may not use the socket (keyed
// by uid), or a second desktop program while one is registered (keyed by session id).
enum class Refusal { Uid, SecondConnection };

struct RefusalKey {
  Refusal kind;
  std::uint32_t id;
  auto operator<=>(const RefusalKey&) const = default;
};

std::atomic<std::chrono::seconds::rep> g_refusal_interval{REFUSAL_RECORD_INTERVAL.count()};

// The records of refused connections, bounded: the socket is open to every local user, who can
// connect and close as fast as the kernel allows, and a record per refusal would rotate the
// service's log away in minutes. The first refusal of a key in an interval is written in full;
// the later ones are only counted, and one record sums them up when the interval ends (or, if
// its timer has not run yet, before the next refusal of that key is written). So a key costs at
// most one full refusal and one summary per interval, however fast it connects.
class RefusalRecords {
 public:
  // Whether this refusal is to be written in full; if not, it has been counted.
  bool write_in_full(RefusalKey key, const asio::any_io_executor& ex) {
    const auto now = Clock::now();
    std::lock_guard hold(mutex_);
    std::erase_if(windows_, [&](const auto& entry) {
      return entry.second.counted == 0 && entry.second.end <= now;
    });
    auto it = windows_.find(key);
    if (it != windows_.end() && it->second.end <= now) {  // ended, its summary not yet written
      write_summary(it->first, it->second);
      windows_.erase(it);
      it = windows_.end();
    }
    if (it == windows_.end()) {
      const std::chrono::seconds interval(g_refusal_interval.load());
      windows_.emplace(key, Window{now + interval, interval, 0, ++generation_});
      return true;
    }
    Window& window = it->second;
    if (window.counted++ == 0) {
      auto timer = std::make_shared<asio::steady_timer>(ex, window.end);
      timer->async_wait([this, key, generation = window.generation,
                         timer](const boost::system::error_code& ec) {
        if (!ec) summarise(key, generation);
      });
    }
    return false;
  }

  // Writes the sums of every interval that has counted refusals (the server's stop: their timers
  // will not run).
  void flush() {
    std::lock_guard hold(mutex_);
    for (const auto& [key, window] : windows_) write_summary(key, window);
    windows_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point end;
    std::chrono::seconds length;
    std::uint64_t counted = 0;
    std::uint64_t generation = 0;
  };

  // The interval's end: its summary, unless a later refusal has written it already.
  void summarise(RefusalKey key, std::uint64_t generation) {
    std::lock_guard hold(mutex_);
    auto it = windows_.find(key);
    if (it == windows_.end() || it->second.generation != generation) return;
    write_summary(it->first, it->second);
    windows_.erase(it);
  }

  static void write_summary(RefusalKey key, const Window& window) {
    if (window.counted == 0) return;
    if (key.kind == Refusal::Uid) {
      QLOG_WARN("Refused {} more UI connections from uid {} in the last {} s", window.counted,
                key.id, window.length.count());
    } else {
      QLOG_WARN("Rejected {} more UI connections for session {} in the last {} s",
                window.counted, key.id, window.length.count());
    }
  }

  std::mutex mutex_;
  std::map<RefusalKey, Window> windows_;
  std::uint64_t generation_ = 0;
};

// Lives as long as the process: a timer may still refer to it while the runtime winds down.
RefusalRecords& refusal_records() {
  static auto* records = new RefusalRecords;
  return *records;
}

// What the work of one desktop user writes to the log: its connections' own records, the frames
// read from them, their requests and the chart history asked for. The user's program may send as
// fast as the socket carries, and records of requests that write a few hundred bytes each would
// rotate the service's log away in seconds. So per uid and interval, records are written while
// they total less than USER_RECORD_BYTES; after that, until the interval ends, they are left out
// and counted, and one record sums them up when it ends (or before the next record of that uid,
// if its timer has not run yet). A request is decided at its start: its records are written
// whole or not at all.
constexpr std::size_t USER_RECORD_BYTES = 512 * 1024;

class UserRecords {
 public:
  UserRecords(std::uint32_t uid, asio::any_io_executor ex) : uid_(uid), executor_(std::move(ex)) {}

  // Whether a record is written now; one that is not is counted.
  bool admit() {
    std::lock_guard hold(mutex_);
    if (open_locked()) return true;
    count_locked(1);
    return false;
  }

  // Whether a request starting now writes its records.
  bool admit_request() {
    std::lock_guard hold(mutex_);
    return open_locked();
  }

  void count_left_out() {
    std::lock_guard hold(mutex_);
    (void)open_locked();
    count_locked(1);
  }

  void charge(std::size_t bytes) {
    std::lock_guard hold(mutex_);
    bytes_ += bytes;
  }

  // Writes the sum of the current interval's left-out records, if any (the server's stop).
  void flush() {
    std::lock_guard hold(mutex_);
    write_summary_locked();
    left_out_ = 0;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Starts a new interval when the current one has ended; whether records are written in it.
  bool open_locked() {
    const auto now = Clock::now();
    if (now >= end_) {
      write_summary_locked();
      length_ = std::chrono::seconds(g_refusal_interval.load());
      end_ = now + length_;
      bytes_ = 0;
      left_out_ = 0;
      ++generation_;
    }
    return bytes_ < USER_RECORD_BYTES;
  }

  void count_locked(std::uint64_t records) {
    if (left_out_ == 0) {
      // The interval's end writes the sum, also when no record of this uid comes after it.
      auto timer = std::make_shared<asio::steady_timer>(executor_, end_);
      timer->async_wait([this, generation = generation_, timer](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard hold(mutex_);
        if (generation != generation_) return;
        write_summary_locked();
        left_out_ = 0;
      });
    }
    left_out_ += records;
  }

  void write_summary_locked() {
    if (left_out_ == 0) return;
    logger::ScopeGuard unscoped(nullptr);  // the sum is the service's own record
    QLOG_WARN("Left out {} records of the UI connections of uid {} in the last {} s: they "
              "wrote more than {} bytes",
              left_out_, uid_, length_.count(), USER_RECORD_BYTES);
  }

  const std::uint32_t uid_;
  const asio::any_io_executor executor_;
  std::mutex mutex_;
  Clock::time_point end_{};
  std::chrono::seconds length_{0};
  std::size_t bytes_ = 0;
  std::uint64_t left_out_ = 0;
  std::uint64_t generation_ = 0;
};

// The scopes under which a user's work writes. A connection's own records and the frames read
// from it are admitted one by one and charged; a request's records are decided at its start
// (`decided`); the records of frames written to the program (notices among them, which are not
// the user's doing) are admitted while the user's records are, and not charged.
class UserScope final : public logger::RecordScope {
 public:
  enum class Kind { Connection, Request, Written };
  UserScope(std::shared_ptr<UserRecords> records, Kind kind, bool decided = true)
      : records_(std::move(records)), kind_(kind), decided_(decided) {}

  bool admit() override {
    if (kind_ != Kind::Request) return records_->admit();
    if (!decided_) records_->count_left_out();
    return decided_;
  }
  void written(std::size_t bytes) override {
    if (kind_ != Kind::Written) records_->charge(bytes);
  }

 private:
  std::shared_ptr<UserRecords> records_;
  Kind kind_;
  bool decided_;
};

// One per uid for the life of the process: a user's interval goes on across its connections.
class UserRecordsMap {
 public:
  std::shared_ptr<UserRecords> of(std::uint32_t uid, const asio::any_io_executor& ex) {
    std::lock_guard hold(mutex_);
    auto& records = by_uid_[uid];
    if (!records) records = std::make_shared<UserRecords>(uid, ex);
    return records;
  }
  void flush() {
    std::lock_guard hold(mutex_);
    for (auto& [uid, records] : by_uid_) records->flush();
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<UserRecords>> by_uid_;
};

// Lives as long as the process, as the refusal records do.
UserRecordsMap& user_records() {
  static auto* records = new UserRecordsMap;
  return *records;
}

// The records of the registered connection's user, for what the service writes on that user's
// behalf outside the connection (the agent's chart answers). Set while a connection is
// registered; read without waiting for the session map.
struct RegisteredRecords {
  std::mutex mutex;
  std::shared_ptr<logger::RecordScope> records;
};
RegisteredRecords& registered_records() {
  static auto* slot = new RegisteredRecords;
  return *slot;
}

// The socket stays world-writable so the user's desktop program can connect; who may use it is
// decided here, per peer, before anything is registered or sent. The connection's first record
// is written once the peer is let in, or with the first refusal of its uid in an interval.
// The uid of a peer let in.
base::Result<std::uint32_t> check_peer(IpcSocket& socket, const asio::any_io_executor& ex) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer,
                   &size) != 0) {
    const int error = errno;
    QLOG_INFO("New UI client connected");
    QLOG_WARN("Refusing UI connection: peer credentials unavailable: {}", std::strerror(error));
    return base::Error(base::Code::PermissionDenied, "peer credentials unavailable");
  }
  const PeerDecision decision = decide_peer(peer.uid, logind_seat_queries());
  if (decision.allowed) return static_cast<std::uint32_t>(peer.uid);
  if (refusal_records().write_in_full({Refusal::Uid, peer.uid}, ex)) {
    QLOG_INFO("New UI client connected");
    QLOG_WARN("Refusing UI connection from uid {} (pid {}): {}", peer.uid, peer.pid,
              decision.rule);
  }
  return base::Error(base::Code::PermissionDenied, decision.rule);
}

// The records of a connection let in by the peer check, up to its registration or rejection.
void log_connection_start() {
  QLOG_INFO("New UI client connected");
  QLOG_INFO("UI connection from session {}", SESSION_ID);
  QLOG_DEBUG("UI client connection established for session {}", SESSION_ID);
}

// Queues `message` on one connection; a failure is logged (a message too large for a frame by
// queue_to_session itself). True when queued.
asio::awaitable<bool> send_to(const notification_app::UiSession& session, IpcMessageType type,
                              const google::protobuf::Message& message) {
  const notification_app::Queued q = co_await queue_to_session(session, type, message);
  if (q == notification_app::Queued::Yes) co_return true;
  if (q != notification_app::Queued::TooLarge) {
    QLOG_ERROR("Failed to send message to UI session {}: {}", session.session_id,
               notification_app::queued_text(q));
  }
  co_return false;
}

// The turn of a connection's requests: the previous connection's requests, which it read before
// it ended, are all handled first, and from then on answers go to this connection. Held until the
// last request this connection read has been handled.
asio::awaitable<std::shared_ptr<void>> take_turn(NotificationAppRef app,
                                                 std::shared_ptr<std::atomic<bool>> answering) {
  auto turn = std::make_shared<svc::AsyncLock<bool>::Guard>(co_await app->ui_requests.lock());
  answering->store(true);
  co_return turn;
}

// One request of the connection; a failed one is logged and the connection goes on.
asio::awaitable<void> serve_request(MessageHandler handler, NotificationAppRef app,
                                    ipc_client::IpcMessage message) {
  base::Status handled = co_await handler(app, SESSION_ID, std::move(message));
  if (!handled) {
    QLOG_ERROR("Error processing UI message from session {}: {}", SESSION_ID,
               handled.error().message());
  }
}

// The request under its user's records, decided as it starts: all of them or none.
asio::awaitable<void> handle_request(MessageHandler handler, NotificationAppRef app,
                                     std::shared_ptr<UserRecords> records,
                                     ipc_client::IpcMessage message) {
  const bool write = records->admit_request();
  auto scope = std::make_shared<UserScope>(std::move(records), UserScope::Kind::Request, write);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::any_io_executor scoped = svc::with_record_scope(ex, std::move(scope));
  co_await asio::co_spawn(scoped, serve_request(std::move(handler), std::move(app), std::move(message)),
                          asio::use_awaitable);
}

// How a connection ended: its error, and whether that error is to be written (a rejection that
// was only counted is not).
struct ConnectionEnd {
  base::Status status;
  bool write = true;
};

// A connection while it is registered: requests are handled one at a time, and frames queued for
// the desktop program are written meanwhile (a request waiting for the portal holds back no
// notice). The connection is registered at once, and ends as soon as its peer has closed; what
// the peer asked before is still carried out after that, once the previous connection's requests
// are done (the session's turn), and only then does the next connection read its own.
asio::awaitable<ConnectionEnd> run_connection(std::shared_ptr<UiSessionLink> link,
                                              NotificationAppRef app,
                                              std::shared_ptr<std::atomic<bool>> answering,
                                              std::shared_ptr<logger::RecordScope> records) {
  const FrameQueueRef outgoing = link->outgoing();
  notification_app::UiSession entry;
  {
    auto sessions = co_await app->ui_sessions.lock();
    if (sessions->contains(SESSION_ID)) {
      // Its records wait for the outcome: a rejected peer may repeat it as fast as it likes.
      const bool write = refusal_records().write_in_full(
          {Refusal::SecondConnection, SESSION_ID}, app->executor());
      if (write) {
        log_connection_start();
        QLOG_WARN("Rejecting UI connection: session {} already has a connection", SESSION_ID);
      }
      co_return ConnectionEnd{
          base::Error(base::Code::AlreadyExists,
                      fmt::format("UI already connected for session {}", SESSION_ID)),
          write};
    }
    log_connection_start();
    std::weak_ptr<UiSessionLink> weak = link;
    entry.sender = outgoing;
    entry.session_id = SESSION_ID;
    entry.stop = [weak] {
      if (auto self = weak.lock()) self->stop();
    };
    entry.read_ahead = [weak] {
      auto self = weak.lock();
      return self ? self->read_ahead() : ipc_client::ReadAhead{};
    };
    entry.answering = std::move(answering);
    entry.records = records;
    sessions->emplace(SESSION_ID, entry);
    std::lock_guard hold(registered_records().mutex);
    registered_records().records = records;
  }
  QLOG_INFO("Registered UI connection for session {}", SESSION_ID);

  std::int32_t features = 0;
  {
    auto g = co_await app->features.lock();
    features = *g;
  }
  QLOG_INFO("Sending AgentFeatureInfo to session {} (features: {})", SESSION_ID, features);
  ui::AgentFeatureInfo info;
  info.set_features(features);
  // Straight to this connection: it takes no answers before its turn.
  (void)co_await send_to(entry, pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, info);

  // A fault escaping the handler ends the connection too, and its session is given up like any
  // other: otherwise session 0 would stay taken and every later desktop program refused until a
  // restart.
  std::exception_ptr fault;
  try {
    ipc_client::SessionOutcome ended = co_await link->run();
    if (ended.why == ipc_client::SessionEnd::WriteFailed) {
      QLOG_ERROR("Failed to send message to UI session {}: {}", SESSION_ID,
                 ended.error.message());
    } else {
      QLOG_DEBUG("Read channel closed for session {}", SESSION_ID);
    }
  } catch (...) {
    fault = std::current_exception();
  }

  {
    auto sessions = co_await app->ui_sessions.lock();
    auto it = sessions->find(SESSION_ID);
    if (it != sessions->end() && it->second.sender == outgoing) sessions->erase(it);
    std::lock_guard hold(registered_records().mutex);
    if (registered_records().records == records) registered_records().records.reset();
  }
  QLOG_INFO("Unregistered UI connection for session {}", SESSION_ID);
  QLOG_DEBUG("UI client disconnected (session {})", SESSION_ID);
  if (fault) std::rethrow_exception(fault);  // logged by the task's completion
  // The requests read before the end, carried out with their answers going nowhere. Each ends
  // in bounded time, and the next connection reads none of its own before they are done.
  co_await link->handled();
  co_return ConnectionEnd{};
}

void log_task_failure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    QLOG_ERROR("UI connection task failed: {}", e.what());
  } catch (...) {
    QLOG_ERROR("UI connection task failed");
  }
}

}  // namespace

SeatQueries logind_seat_queries() {
  SeatQueries queries;
  // logind keeps a folder per seat under /run/systemd/seats while it runs.
  queries.logind_running = [] { return ::access("/run/systemd/seats/", F_OK) == 0; };
  queries.active_seats = [](std::uint32_t uid) {
    return sd_uid_get_seats(static_cast<uid_t>(uid), /*require_active=*/1, nullptr);
  };
  return queries;
}

PeerDecision decide_peer(std::uint32_t uid, const SeatQueries& queries) {
  if (uid == 0) return {true, "root"};
  if (!queries.logind_running()) {
    return {false, "systemd-logind is not running, so only root may connect"};
  }
  // "Active" alone is not enough: logind calls a session without a seat (an SSH login) active
  // too, and such a user must not take the desktop program's place.
  const int seats = queries.active_seats(uid);
  if (seats > 0) return {true, "active session on a seat"};
  if (seats < 0) {
    return {false, fmt::format("no active session on a seat (logind error {})", -seats)};
  }
  return {false, "no active session on a seat"};
}

const svc::LiveCount& live_connections() { return connection_count(); }

std::shared_ptr<logger::RecordScope> chart_answer_records() {
  std::lock_guard hold(registered_records().mutex);
  return registered_records().records;
}

void set_refusal_record_interval(std::chrono::seconds interval) {
  g_refusal_interval.store(interval.count());
}

asio::awaitable<void> handle_connection(IpcSocket stream, NotificationAppRef app) {
  MessageHandler handler(&handle_message);
  co_await handle_connection(std::move(stream), std::move(app), std::move(handler));
}

namespace {

// A connection let in, on the executor that makes its user's records current.
asio::awaitable<void> serve_connection(IpcSocket stream, NotificationAppRef app,
                                       MessageHandler handler,
                                       std::shared_ptr<UserRecords> records,
                                       std::shared_ptr<logger::RecordScope> scope) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto answering = std::make_shared<std::atomic<bool>>(false);
  UiSessionLink::Options options;
  options.order = ipc_client::SessionOrder::Overlapped;
  options.turn = [app, answering] { return take_turn(app, answering); };
  options.incoming_capacity = notification_app::QUEUE_CAPACITY;
  // Bounded in bytes as the outgoing queue is: while one request is being handled, a program
  // that keeps sending large frames is held back by the socket, not buffered here.
  options.incoming_bytes = notification_app::QUEUE_BYTES;
  options.handle = [handler = std::move(handler), app, records](ipc_client::IpcMessage message) {
    return handle_request(handler, app, records, std::move(message));
  };
  auto written = std::make_shared<UserScope>(records, UserScope::Kind::Written);
  options.on_sent = [written](const ipc_client::IpcMessage& message) {
    logger::ScopeGuard scope(written.get());
    QLOG_DEBUG("Sent message type {} to UI session {}",
               proto::ipc_message_type_name(message.message_type), SESSION_ID);
  };
  auto link = std::make_shared<UiSessionLink>(strand, std::move(stream),
                                              notification_app::make_frame_queue(strand),
                                              std::move(options));
  const ConnectionEnd end =
      co_await run_connection(link, std::move(app), std::move(answering), std::move(scope));
  if (!end.status && end.write) {
    QLOG_ERROR("Error handling UI connection: {}", end.status.error().message());
  }
}

}  // namespace

asio::awaitable<void> handle_connection(IpcSocket stream, NotificationAppRef app,
                                        MessageHandler handler) {
  svc::LiveCount::Token live = connection_count().enter();
  base::Result<std::uint32_t> uid = check_peer(stream, app->executor());
  if (!uid) co_return;  // closed without a frame
  // Everything of this connection from here on writes under its user's records.
  std::shared_ptr<UserRecords> records = user_records().of(*uid, app->executor());
  auto scope = std::make_shared<UserScope>(records, UserScope::Kind::Connection);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::any_io_executor scoped = svc::with_record_scope(ex, scope);
  co_await asio::co_spawn(scoped,
                          serve_connection(std::move(stream), std::move(app), std::move(handler),
                                           std::move(records), std::move(scope)),
                          asio::use_awaitable);
}

asio::awaitable<void> run_server(NotificationAppRef app, svc::ShutdownReceiver shutdown) {
  const std::string path = paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  QLOG_INFO("Starting UI IPC server: {}", path);
  auto ex = co_await asio::this_coro::executor;
  base::Result<ipc_client::IpcListener> listener =
      ipc_client::create_ipc_listener(ex, path, /*world_accessible=*/true);
  if (!listener) {
    base::Error error =
        std::move(listener).error().context("Failed to create IPC server for UI messages");
    QLOG_ERROR("UI IPC listener error: {}", error.message());
    co_return;
  }
  QLOG_INFO("UI IPC server listening for connections at {}", path);

  const svc::AcceptEnd end = co_await svc::accept_each(
      *listener, shutdown, app->executor(),
      [&app](IpcSocket accepted, const asio::any_io_executor& strand) {
        // "New UI client connected" comes from the connection task, once the peer check has
        // decided whether this connection's records are written.
        asio::co_spawn(strand, handle_connection(std::move(accepted), app), log_task_failure);
      },
      [](const base::Error& error) {
        QLOG_ERROR("Error accepting UI connection: {}", error.message());
      });
  if (end == svc::AcceptEnd::Shutdown) {
    QLOG_INFO("UI IPC server received shutdown signal");
  } else {
    QLOG_INFO("UI IPC server stream ended");
  }
  // The timers that would write the sums of counted refusals and left-out records may not run
  // any more: written now, they are not lost with the stop.
  refusal_records().flush();
  user_records().flush();
  QLOG_INFO("UI IPC server stopped");
}

// ---- Requests and delivery -------------------------------------------------------------------

namespace {

using notification_app::Queued;
using notification_app::UiSession;
using notification_app::queued_text;

// The incident a message for the desktop program is about, if it is about one: a notice, an
// exemption answer, or a history update of one entry.
std::optional<std::string_view> incident_of(const google::protobuf::Message& message) {
  if (const auto* alert = dynamic_cast<const ui::AlertDisplayInfo*>(&message)) {
    return alert->incident_id();
  }
  if (const auto* answer = dynamic_cast<const ui::ExemptionResponse*>(&message)) {
    return answer->incident_id();
  }
  if (const auto* events = dynamic_cast<const ui::GetEventsResponse*>(&message)) {
    if (events->events_size() == 1) return events->events(0).incident_id();
  }
  return std::nullopt;
}

// The connection of `session_id` whose requests are being handled, the one answers go to: none
// while the requests being handled are those of a connection that has ended.
asio::awaitable<std::optional<UiSession>> answering_session(NotificationAppRef app,
                                                            std::uint32_t session_id) {
  auto sessions = co_await app->ui_sessions.lock();
  auto it = sessions->find(session_id);
  if (it == sessions->end()) co_return std::nullopt;
  const std::shared_ptr<std::atomic<bool>>& answering = it->second.answering;
  if (answering && !answering->load()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace

// Puts one frame on a connection's queue. The caller holds no lock of the shared state: a
// desktop program that stops reading must not stall every other task behind those locks.
// A message larger than a frame can carry is not queued (TooLarge, with its record here): the
// desktop program would refuse the frame and drop the connection with every frame behind it.
// Without room (in frames or in bytes), waits at most FULL_QUEUE_WAIT for the connection's
// writer; a queue that stays full that long belongs to a program that is not reading, and its
// connection is ended (a frame may not be dropped from the middle of a connection's stream, nor
// held back forever). A connection that ends meanwhile ends the wait at once. Frames of one
// sender keep their order: waiting senders are served in arrival order.
asio::awaitable<Queued> queue_to_session(const UiSession& session, IpcMessageType type,
                                         const google::protobuf::Message& message) {
  const std::size_t size = message.ByteSizeLong();
  if (size > ipc_client::MAX_PAYLOAD_SIZE) {
    if (std::optional<std::string_view> incident = incident_of(message)) {
      QLOG_WARN("Not sending {} for incident {} to UI session {}: its {} bytes exceed the frame "
                "limit of {} bytes",
                proto::ipc_message_type_name(type), text::shortened_id(*incident), session.session_id,
                size, ipc_client::MAX_PAYLOAD_SIZE);
    } else {
      QLOG_WARN("Not sending {} to UI session {}: its {} bytes exceed the frame limit of {} bytes",
                proto::ipc_message_type_name(type), session.session_id, size,
                ipc_client::MAX_PAYLOAD_SIZE);
    }
    co_return Queued::TooLarge;
  }
  ipc_client::IpcMessage frame;
  frame.message_type = type;
  // Encoded with the size just computed (ByteSizeLong leaves it cached), not sized again.
  frame.payload.resize(size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(frame.payload.data()));
  const Queued q =
      co_await notification_app::queue_frame_bounded(*session.sender, std::move(frame),
                                                     FULL_QUEUE_WAIT);
  if (q != Queued::Full) co_return q;
  QLOG_ERROR("UI session {} has read no message for {} ms with {} messages waiting, closing its "
             "connection",
             session.session_id, FULL_QUEUE_WAIT.count(), session.sender->size());
  if (session.stop) {
    session.stop();
  } else {
    session.sender->close();
  }
  co_return Queued::Full;
}

std::string normalize_user_id(std::string_view user_id) {
  std::string_view part = user_id;
  if (auto at = user_id.find('@'); at != std::string_view::npos) {
    part = user_id.substr(0, at);
  } else if (auto bs = user_id.find('\\'); bs != std::string_view::npos) {
    part = user_id.substr(bs + 1);
  }
  return db::lowercase_user_id(part);
}

bool same_user(std::string_view a, std::string_view b) {
  const std::string left = normalize_user_id(a);
  return !left.empty() && left == normalize_user_id(b);
}

asio::awaitable<bool> send_to_user(NotificationAppRef app, std::string user_id,
                                   IpcMessageType type, const google::protobuf::Message& message) {
  const std::string target = normalize_user_id(user_id);
  std::optional<UiSession> destination;
  // An id that normalises to nothing names nobody: it must not reach whoever else has one.
  if (!target.empty()) {
    auto users = co_await app->session_users.lock();
    auto sessions = co_await app->ui_sessions.lock();
    for (auto& [session_id, session] : *sessions) {
      auto recorded = users->find(session_id);
      if (recorded == users->end()) continue;
      if (normalize_user_id(recorded->second) != target) continue;
      destination = session;
      break;
    }
  }
  if (!destination) {
    QLOG_WARN("No UI session found for user '{}', message not sent", text::escape_control(user_id));
    co_return false;
  }
  Queued q = co_await queue_to_session(*destination, type, message);
  if (q != Queued::Yes) {
    if (q != Queued::TooLarge) {  // that one has its own record
      QLOG_ERROR("Failed to send message to UI session {}: {}", destination->session_id,
                 queued_text(q));
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> send_to_session(NotificationAppRef app, std::uint32_t session_id,
                                      IpcMessageType type,
                                      const google::protobuf::Message& message) {
  std::optional<UiSession> destination = co_await answering_session(app, session_id);
  if (!destination) {
    QLOG_DEBUG("No UI connection for session {}", session_id);
    co_return false;
  }
  co_return co_await send_to(*destination, type, message);
}

asio::awaitable<void> broadcast(NotificationAppRef app, IpcMessageType type,
                                const google::protobuf::Message& message) {
  std::vector<UiSession> destinations;
  {
    auto sessions = co_await app->ui_sessions.lock();
    for (auto& [session_id, session] : *sessions) destinations.push_back(session);
  }
  for (const UiSession& session : destinations) {
    Queued q = co_await queue_to_session(session, type, message);
    if (q != Queued::Yes && q != Queued::TooLarge) {  // that one has its own record
      QLOG_ERROR("Failed to broadcast to UI session {}: {}", session.session_id, queued_text(q));
    }
  }
}

asio::awaitable<bool> send_alert_to_user(NotificationAppRef app, std::string user_id,
                                         const google::protobuf::Message& alert) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert);
}

asio::awaitable<bool> send_events_response(NotificationAppRef app, std::string user_id,
                                           const google::protobuf::Message& response) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, response);
}

asio::awaitable<bool> send_delete_response(NotificationAppRef app, std::string user_id,
                                           const google::protobuf::Message& response) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE,
                                  response);
}

asio::awaitable<bool> send_exemption_response(NotificationAppRef app, std::string user_id,
                                              const google::protobuf::Message& response) {
  co_return co_await send_to_user(std::move(app), std::move(user_id),
                                  pellis::vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, response);
}

}  // namespace ui_client

// ---- Requests of the desktop program --------------------------------------------------------
// The desktop program's requests: history pages, deletions, exemption requests, the display
// language and the chart history.
namespace ui_client {

namespace {

namespace vantor = pellis::vantor;

// History pages hold this many entries at most.
constexpr std::int32_t HISTORY_PAGE_SIZE = 20;
constexpr const char* NOT_LOGGED_IN = "User not logged in";
constexpr const char* EXEMPTION_FAILED = "i18n::errors.exemption_processing_failed";

template <class M>
base::Result<M> decode_request(const ipc_client::IpcMessage& message, const char* name) {
  return proto::decode<M>(message.payload).context(fmt::format("Failed to decode {}", name));
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", text::escape_control(*value)) : std::string("None");
}

asio::awaitable<base::Status> get_events(NotificationAppRef app, std::uint32_t session_id,
                                         const std::string& user,
                                         const ipc_client::IpcMessage& message) {
  CO_ASSIGN_OR_RETURN(ui::GetEventsRequest request,
                      decode_request<ui::GetEventsRequest>(message, "GetEventsRequest"));
  QLOG_DEBUG("Received GetEventsRequest: {}", proto::debug_string(request));
  ui::GetEventsResponse response;
  if (user.empty()) {
    response.set_error(NOT_LOGGED_IN);
    (void)co_await send_to_session(app, session_id, vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
                                   response);
    co_return base::Status{};
  }
  const pellis::Locale locale = co_await notification_app::read_current_locale(*app);
  auto fetch_page = [&](db::Database& database) {
    return incident::fetch_event_display_infos(database, user, locale, request.min_timestamp(),
                                               request.max_timestamp(), HISTORY_PAGE_SIZE);
  };
  base::Result<incident::HistoryPage> page = co_await app->database->with(fetch_page);
  if (page) {
    response.set_success(true);
    response.set_has_more(page->has_more);
    for (ui::EventDisplayInfo& info : page->entries) *response.add_events() = std::move(info);
  } else {
    QLOG_ERROR("Failed to get events for user {}: {}", text::escape_control(user),
               page.error().message());
    response.set_error(page.error().message());
  }
  (void)co_await send_to_session(app, session_id, vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
                                 response);
  co_return base::Status{};
}

asio::awaitable<base::Status> delete_incidents(NotificationAppRef app, std::uint32_t session_id,
                                               const std::string& user,
                                               const ipc_client::IpcMessage& message) {
  CO_ASSIGN_OR_RETURN(
      ui::DeleteIncidentsRequest request,
      decode_request<ui::DeleteIncidentsRequest>(message, "DeleteIncidentsRequest"));
  QLOG_INFO("Received DeleteIncidentsRequest: {}", proto::debug_string(request));
  ui::DeleteIncidentsResponse response;
  if (user.empty()) {
    (void)co_await send_to_session(app, session_id,
                                   vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, response);
    co_return base::Status{};
  }
  {
    auto database = co_await app->database->lock();
    if (request.delete_all()) {
      base::Status deleted = db::delete_all_events_for_user(*database, user);
      if (!deleted) {
        QLOG_ERROR("Failed to delete all incidents for user {}: {}", text::escape_control(user),
                   deleted.error().message());
      }
      response.set_success(deleted.has_value());
    } else if (!request.incident_id().empty()) {
      base::Status deleted = db::delete_event_for_user(*database, request.incident_id(), user);
      if (!deleted) {
        QLOG_ERROR("Failed to delete incident {} for user {}: {}",
                   text::escape_control(request.incident_id()), text::escape_control(user),
                   deleted.error().message());
      }
      response.set_success(deleted.has_value());
    } else {
      QLOG_WARN("Neither delete_all nor incident_id specified");
    }
  }
  (void)co_await send_to_session(app, session_id,
                                 vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, response);
  co_return base::Status{};
}

// The stored incident behind an exemption request, when it is the session user's to exempt
// (an experience-monitoring incident, one the history shows this user, or one whose notice
// reached this user), with the longest justification its page takes: the limit its history
// entry shows, or the default when its template cannot be resolved now (as for a configuration
// that sets none).
struct Exemptable {
  db::EventDetails event;
  std::int32_t justification_max_length = incident::DEFAULT_JUSTIFICATION_MAX_LENGTH;
};

asio::awaitable<std::optional<Exemptable>> exemptable_event(NotificationAppRef app,
                                                            const std::string& incident_id,
                                                            const std::string& user) {
  auto read = [&](db::Database& database) -> base::Result<std::optional<Exemptable>> {
    ASSIGN_OR_RETURN(std::optional<db::EventDetails> event, db::get_event(database, incident_id));
    if (!event || !(db::event_belongs_to_user(*event, user) || same_user(event->user_id, user))) {
      return std::optional<Exemptable>();
    }
    Exemptable found{std::move(*event)};
    base::Result<db::EventTemplate> found_template =
        db::get_event_template(database, found.event.template_id, found.event.event_name);
    if (found_template) {
      base::Result<pellis::EventConfig> config =
          incident::decode_event_config(found_template->event_config_data);
      if (config) found.justification_max_length = incident::justification_max_length(*config);
    }
    return std::optional<Exemptable>(std::move(found));
  };
  base::Result<std::optional<Exemptable>> found = co_await app->database->with(read);
  if (!found) {
    QLOG_ERROR("Failed to get event details: {}", found.error().message());
    co_return std::nullopt;
  }
  if (!*found) QLOG_WARN("Event not found: {}", text::escape_control(incident_id));
  co_return std::move(*found);
}

// Posts the exemption request to the portal and, once the portal has accepted it, marks the
// incident pending with the justification. True when both succeeded.
asio::awaitable<bool> submit_exemption(NotificationAppRef app, ui::ExemptionRequest request,
                                       db::EventDetails event) {
  base::Result<pellis::ExemptionResponse> posted = co_await portal_client::create_exemption_request(
      app->portal, request.incident_id(), static_cast<pellis::ProductType>(request.product_type()),
      event.user_id, request.justification(), event.product_context);
  if (!posted) {
    co_await notification_app::handle_auth_failure(app, std::move(posted).error());
    co_return false;
  }
  auto database = co_await app->database->lock();
  co_return db::update_exemption_status(*database, request.incident_id(),
                                        pellis::EXEMPTION_STATUS_PENDING, request.justification(),
                                        std::nullopt)
      .has_value();
}

// How one exemption post ended, for the request that waits for it.
struct ExemptionPost {
  explicit ExemptionPost(const asio::any_io_executor& ex) : done(ex, 0) {}
  svc::SignalChannel done;  // closed once the post is over
  std::atomic<bool> accepted{false};
};

// The post as a task of its own, holding the desktop's one place at the portal until the
// incident is marked pending (or the post failed).
asio::awaitable<void> run_exemption_post(NotificationAppRef app, ui::ExemptionRequest request,
                                         db::EventDetails event, svc::AsyncLock<bool>::Guard slot,
                                         std::shared_ptr<ExemptionPost> post) {
  const bool accepted = co_await submit_exemption(app, std::move(request), std::move(event));
  slot.unlock();  // before the answer, so that the connection's next request finds it free
  post->accepted = accepted;
  post->done.close();
}

asio::awaitable<void> wait_for_post(std::shared_ptr<ExemptionPost> post) {
  (void)co_await post->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Posts a request the service may post: its justification within the limit the page holds it
// to, and no other desktop exemption request at the portal or waiting for it. That one place is
// all a desktop connection can have there, however often it reconnects, so the service's own
// portal work waits behind one desktop post at most; a request that finds it taken (another
// request for the same incident among them) is not posted. The post runs as a task that nothing
// cancels: once the portal has the request, its pending status is stored, and an authorisation
// failure still drops the client. It is waited for while the connection that asked is open;
// once that has ended, the answer can go nowhere and the post goes on by itself. True when the
// request was posted and marked pending.
asio::awaitable<bool> post_exemption(NotificationAppRef app, std::uint32_t session_id,
                                     ui::ExemptionRequest request, Exemptable found) {
  using namespace asio::experimental::awaitable_operators;
  const std::size_t length = text::utf16_length(request.justification());
  if (length > static_cast<std::size_t>(found.justification_max_length)) {
    QLOG_WARN("Not posting exemption request for incident {}: its justification of {} "
              "characters exceeds the limit of {}",
              text::shortened_id(request.incident_id()), length, found.justification_max_length);
    co_return false;
  }
  std::optional<svc::AsyncLock<bool>::Guard> slot = app->exemption_post.try_lock();
  if (!slot) {
    QLOG_WARN("Not posting exemption request for incident {}: another exemption request is "
              "still with the portal",
              text::shortened_id(request.incident_id()));
    co_return false;
  }
  const std::optional<UiSession> asking = co_await answering_session(app, session_id);
  auto post = std::make_shared<ExemptionPost>(app->executor());
  // On the request's own executor: the post's records count against its user's, as the
  // request's do. (Taken first: g++ 12 destroys some temporaries of a full expression that
  // holds a co_await twice.)
  const asio::any_io_executor request_executor = co_await asio::this_coro::executor;
  asio::co_spawn(request_executor,
                 run_exemption_post(app, std::move(request), std::move(found.event),
                                    std::move(*slot), post),
                 [post](std::exception_ptr) { post->done.close(); });
  if (!asking) co_return false;
  (void)co_await (wait_for_post(post) || asking->sender->wait_closed());
  co_return post->accepted.load();
}

asio::awaitable<base::Status> request_exemption(NotificationAppRef app, std::uint32_t session_id,
                                                const std::string& user,
                                                const ipc_client::IpcMessage& message) {
  CO_ASSIGN_OR_RETURN(ui::ExemptionRequest request,
                      decode_request<ui::ExemptionRequest>(message, "ExemptionRequest"));
  QLOG_INFO("Received ExemptionRequest: {}", proto::debug_string(request));
  ui::ExemptionResponse response;
  response.set_incident_id(request.incident_id());
  if (user.empty()) {
    response.set_error_message(NOT_LOGGED_IN);
    (void)co_await send_to_session(app, session_id, vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE,
                                   response);
    co_return base::Status{};
  }

  bool accepted = false;
  std::optional<Exemptable> found = co_await exemptable_event(app, request.incident_id(), user);
  if (found) accepted = co_await post_exemption(app, session_id, request, std::move(*found));
  response.set_success(accepted);
  if (accepted) {
    response.set_exemption_status(pellis::EXEMPTION_STATUS_PENDING);
  } else {
    response.set_error_message(EXEMPTION_FAILED);
  }
  (void)co_await send_to_session(app, session_id, vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE,
                                 response);
  co_return base::Status{};
}

asio::awaitable<base::Status> set_locale(NotificationAppRef app,
                                         const ipc_client::IpcMessage& message) {
  CO_ASSIGN_OR_RETURN(ui::SetLocaleRequest request,
                      decode_request<ui::SetLocaleRequest>(message, "SetLocaleRequest"));
  QLOG_INFO("Received SetLocaleRequest: locale='{}'", text::escape_control(request.locale()));
  const pellis::Locale locale = locale::locale_from_tag(request.locale());
  auto g = co_await app->current_locale.lock();
  *g = locale;
  QLOG_INFO("Locale updated to: {} (from '{}')", proto::locale_name(locale),
            text::escape_control(request.locale()));
  co_return base::Status{};
}

asio::awaitable<base::Status> get_analytics(NotificationAppRef app, std::uint32_t session_id,
                                            const ipc_client::IpcMessage& message) {
  CO_TRY(decode_request<vantor::GetAnalyticsDataRequest>(message, "GetAnalyticsDataRequest"));
  QLOG_DEBUG("Received GetAnalyticsDataRequest");
  QLOG_INFO("Received GetAnalyticsDataRequest from UI session {}, forwarding to VANTOR",
            session_id);
  std::optional<notification_app::FrameQueueRef> agent;
  {
    auto g = co_await app->vantor_sender.lock();
    agent = *g;
  }
  const vantor::GetAnalyticsDataResponse empty;
  if (agent) {
    QLOG_INFO("VANTOR is connected, sending request");
    // One request of the program waits in the agent's queue at a time: the agent's session
    // writes nothing while it handles a frame (a credentials message waits for its configuration
    // fetch), and a program asking again and again meanwhile must not fill the queue that the
    // service's own frames to the agent share. A request that finds one waiting is answered
    // empty at once, as when the agent cannot be asked. The queue may still be full of other
    // frames: then it waits at most FULL_QUEUE_WAIT for room and is answered empty, without
    // ending the agent's session (whose own write limit ends it if the agent stops reading).
    Queued q = Queued::Closed;
    const char* why = nullptr;
    if (!app->chart_request.take(*agent)) {
      why = "an earlier request is still waiting to be sent";
    } else {
      ipc_client::IpcMessage request;
      request.message_type = vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST;
      q = co_await notification_app::queue_frame_bounded(**agent, std::move(request),
                                                         FULL_QUEUE_WAIT);
      if (q != Queued::Yes) {
        app->chart_request.release(agent->get());
        why = queued_text(q);
      }
    }
    if (why == nullptr) {
      QLOG_INFO("Successfully sent GetAnalyticsDataRequest to VANTOR, waiting for response");
    } else {
      QLOG_ERROR("Failed to send analytics request to VANTOR: {}", why);
      (void)co_await send_to_session(app, session_id,
                                     vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, empty);
    }
  } else {
    QLOG_WARN("VANTOR not connected, sending empty response to UI");
    (void)co_await send_to_session(app, session_id,
                                   vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, empty);
    QLOG_INFO("Sent empty GetAnalyticsDataResponse to UI session {}", session_id);
  }
  co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> handle_message(NotificationAppRef app, std::uint32_t session_id,
                                             ipc_client::IpcMessage message) {
  std::optional<std::string> recorded;
  {
    auto users = co_await app->session_users.lock();
    if (auto it = users->find(session_id); it != users->end()) recorded = it->second;
  }
  QLOG_DEBUG("Received message from session {}, authorized_user: {}", session_id,
             optional_text(recorded));
  const std::string user = recorded.value_or(std::string());

  switch (message.message_type) {
    case vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST:
      co_return co_await get_events(app, session_id, user, message);
    case vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST:
      co_return co_await delete_incidents(app, session_id, user, message);
    case vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST:
      co_return co_await request_exemption(app, session_id, user, message);
    case vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST:
      co_return co_await set_locale(app, message);
    case vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST:
      co_return co_await get_analytics(app, session_id, message);
    default:
      QLOG_DEBUG("Received unhandled message type: {}",
                 proto::ipc_message_type_name(message.message_type));
      co_return base::Status{};
  }
}

}  // namespace ui_client
