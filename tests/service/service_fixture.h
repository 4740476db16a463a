// Shared pieces of the in-process service tests: a real database file, the shared state with a
// desktop session of user "alice", the shutdown broadcast, frames taken from session queues, and
// a plug-in that connects to the event socket, writes and closes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "service/db.h"
#include "service/notification_app.h"
#include "service/portal_client.h"
#include "tests/db/test_support.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"

namespace service_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using notification_app::FrameQueueRef;
using notification_app::NotificationAppRef;

inline fixtures::TestPki* g_pki = nullptr;

inline constexpr std::uint32_t ALICE_SESSION = 0;
inline constexpr std::uint32_t BOB_SESSION = 1;

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using fixtures::count_of;

// Runs `fn` on the database while holding the service's database lock.
inline asio::awaitable<void> run_locked(notification_app::DatabaseRef database,
                                        std::function<void(db::Database&)> fn) {
  auto guard = co_await database->lock();
  fn(*guard);
}

inline asio::awaitable<void> add_session_task(NotificationAppRef app, std::uint32_t id,
                                              std::string user, FrameQueueRef queue) {
  {
    auto users = co_await app->session_users.lock();
    (*users)[id] = std::move(user);
  }
  auto sessions = co_await app->ui_sessions.lock();
  (*sessions)[id] = notification_app::UiSession{std::move(queue), id};
}

inline asio::awaitable<void> store_sender(NotificationAppRef app, svc::ShutdownSender sender) {
  *(co_await app->shutdown_sender.lock()) = std::move(sender);
}

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() {
    std::filesystem::create_directories(dir_ / "Assets");
    auto opened = db::initialize(dir_ / "Data" / "pellis.db", config::load_default_templates(dir_ / "Assets"),
                               config::load_default_brand_profile(dir_ / "Assets"));
    if (!opened) throw std::runtime_error(opened.error().chain());
    database_ = std::make_shared<svc::AsyncLock<db::Database>>(rt_.executor(), std::move(*opened));
    portal_ = std::make_shared<portal_client::PortalClient>(rt_.executor(), rt_.blocking());
    app_ = std::make_shared<notification_app::NotificationApp>(rt_.executor(), database_, portal_);
    alice_ = add_session(ALICE_SESSION, "CORP\\Alice");
  }
  ~ServiceFixture() override {
    shutdown_.send();
    for (const auto& task : tasks_) rt_.run(task.join());
    // Restarted monitors hold the state too; they end on the broadcast at their next step.
    for (int i = 0; i < 200 && database_.use_count() > 2; ++i) std::this_thread::sleep_for(10ms);
  }

  FrameQueueRef add_session(std::uint32_t id, std::string user) {
    auto queue = notification_app::make_frame_queue(rt_.executor());
    rt_.run(add_session_task(app_, id, std::move(user), queue));
    return queue;
  }

  // Stores the broadcast's sender in the shared state, as start-up does.
  void store_shutdown_sender() { rt_.run(store_sender(app_, shutdown_)); }

  void with_db(std::function<void(db::Database&)> fn) { rt_.run(run_locked(database_, std::move(fn))); }

  db::EventDetails stored(const std::string& id) {
    std::optional<db::EventDetails> out;
    with_db([&](db::Database& d) {
      auto row = db::get_event(d, id);
      ASSERT_TRUE(row) << row.error().chain();
      ASSERT_TRUE(row->has_value()) << "no row " << id;
      out = **row;
    });
    return out.value_or(db::EventDetails{});
  }
  bool exists(const std::string& id) {
    bool out = false;
    with_db([&](db::Database& d) { out = db::event_exists(d, id).value(); });
    return out;
  }

  // An incident of "alice@corp" (DLP, a built-in template) stored with the given exemption state.
  void store_incident(const std::string& id, pellis::ExemptionStatus status = pellis::EXEMPTION_STATUS_UNSPECIFIED,
                      std::optional<std::int64_t> expiry = std::nullopt,
                      std::string user = "alice@corp", std::int64_t timestamp = 1700000000) {
    with_db([&](db::Database& d) {
      auto e = storage_test::make_event(id, user, 1, timestamp);
      ASSERT_TRUE(db::store_event_details(d, e));
      if (status != pellis::EXEMPTION_STATUS_UNSPECIFIED) {
        ASSERT_TRUE(db::update_exemption_status(d, id, status, std::string("why"), expiry));
      }
    });
  }

  // Runs direct SQL on the database file (triggers, corrupted rows).
  void exec(const std::string& sql) {
    auto connection = db::sqlite::Connection::open(dir_ / "Data" / "pellis.db", 5s);
    ASSERT_TRUE(connection) << connection.error().chain();
    auto status = (*connection)->execute_script(sql);
    ASSERT_TRUE(status) << sql << ": " << status.error().chain();
  }

  // The next frame of a session queue, waiting at most `timeout`.
  static std::optional<ipc_client::IpcMessage> take(notification_app::FrameQueue& queue,
                                                    std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (std::optional<ipc_client::IpcMessage> out = queue.try_receive()) return out;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Waits until the log holds `text` (true) or `timeout` passes.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (log_.contains(text)) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  storage_test::LogCapture log_;
  fixtures::TempDir dir_{"quenlow-service"};
  test_support::TestRuntime rt_{4, 4};
  notification_app::DatabaseRef database_;
  portal_client::PortalClientRef portal_;
  NotificationAppRef app_;
  FrameQueueRef alice_;
  svc::ShutdownSender shutdown_{rt_.executor()};
  std::vector<svc::TaskHandle> tasks_;
};

}  // namespace service_test
