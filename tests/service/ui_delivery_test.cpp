// Delivery of messages to the desktop program's connections: per user (through the session-user
// map), per session and to all, on real queues of the shared state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "service/notification_app.h"
#include "service/ui_client.h"
#include "tests/fixtures/test_runtime.h"
#include "ui.pb.h"

namespace {

namespace asio = boost::asio;
using notification_app::FrameQueueRef;
using notification_app::NotificationApp;
using pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO;
using pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO;

TEST(UiDelivery, NormalizeUserId) {
  const std::pair<const char*, const char*> cases[] = {
      {"DOMAIN\\Alice", "alice"},
      {"Alice@corp.example", "alice"},
      {"DOM\\Bob@corp", "dom\\bob"},  // backslash before the at sign: the part before "@"
      {"@corp", ""},
      {"DOMAIN\\", ""},
      {"A\\B\\C", "b\\c"},
      {"ÉLODIE", "élodie"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},  // full Unicode lower-casing, final sigma included
      {"plain", "plain"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ui_client::normalize_user_id(in), out) << in;
}

// Who may use the user-interface socket: root always; another user only with an active session
// on a seat. logind's "active" for a session without a seat (an SSH login) is not enough.
TEST(UiPeerCheck, RootOrAnActiveSessionOnASeat) {
  struct Case {
    std::uint32_t uid;
    bool logind;
    int seats;
    bool allowed;
    std::string rule;
  };
  const Case cases[] = {
      {0, false, 0, true, "root"},
      {0, true, 0, true, "root"},
      {1000, true, 1, true, "active session on a seat"},
      {1000, true, 2, true, "active session on a seat"},
      {1000, true, 0, false, "no active session on a seat"},  // SSH only, or a seat in the back
      {1000, true, -6, false, "no active session on a seat (logind error 6)"},
      {1000, false, 1, false, "systemd-logind is not running, so only root may connect"},
  };
  for (const Case& c : cases) {
    std::optional<std::uint32_t> asked;
    ui_client::SeatQueries queries;
    queries.logind_running = [&] { return c.logind; };
    queries.active_seats = [&](std::uint32_t uid) {
      asked = uid;
      return c.seats;
    };
    const ui_client::PeerDecision d = ui_client::decide_peer(c.uid, queries);
    EXPECT_EQ(d.allowed, c.allowed) << c.uid << " " << c.seats;
    EXPECT_EQ(d.rule, c.rule);
    if (c.uid != 0 && c.logind) {
      EXPECT_EQ(asked, c.uid);
    }
  }
}

struct Fixture {
  test_support::TestRuntime rt;
  std::shared_ptr<NotificationApp> app =
      std::make_shared<NotificationApp>(rt.executor(), nullptr, nullptr);

  FrameQueueRef add_session(std::uint32_t id, std::function<void()> stop = {}) {
    auto queue = notification_app::make_frame_queue(rt.executor());
    rt.run([](std::shared_ptr<NotificationApp> a, std::uint32_t id, FrameQueueRef q,
              std::function<void()> stop) -> asio::awaitable<void> {
      auto g = co_await a->ui_sessions.lock();
      (*g)[id] = notification_app::UiSession{q, id, std::move(stop)};
    }(app, id, queue, std::move(stop)));
    return queue;
  }
  void set_user(std::uint32_t id, std::string user) {
    rt.run([](std::shared_ptr<NotificationApp> a, std::uint32_t id,
              std::string u) -> asio::awaitable<void> {
      auto g = co_await a->session_users.lock();
      (*g)[id] = u;
    }(app, id, std::move(user)));
  }
};

ui::AlertDisplayInfo alert(const std::string& id) {
  ui::AlertDisplayInfo a;
  a.set_incident_id(id);
  return a;
}

std::optional<ipc_client::IpcMessage> take(notification_app::FrameQueue& q) {
  return q.try_receive();
}

TEST(UiDelivery, PerUserFindsTheConnectionOfTheRecordedUser) {
  Fixture f;
  auto q0 = f.add_session(0);
  // No user recorded for session 0: per-user sends fail, broadcasts still arrive.
  EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("x"))));
  EXPECT_FALSE(take(*q0));
  ui::AgentFeatureInfo features;
  features.set_features(3);
  f.rt.run(ui_client::broadcast(f.app, IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, features));
  auto b = take(*q0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message_type, IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO);

  f.set_user(0, "CORP\\Alice");
  EXPECT_TRUE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice@corp.example", alert("i-1"))));
  auto m = take(*q0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_type, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO);
  ui::AlertDisplayInfo decoded;
  ASSERT_TRUE(decoded.ParseFromString(m->payload));
  EXPECT_EQ(decoded.incident_id(), "i-1");
  EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, "bob", alert("i-2"))));
  EXPECT_FALSE(take(*q0));

  // Session sends: a known session gets it, an unknown one is refused.
  EXPECT_TRUE(f.rt.run(ui_client::send_to_session(f.app, 0, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                  alert("s"))));
  EXPECT_FALSE(f.rt.run(ui_client::send_to_session(f.app, 7, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                   alert("s"))));
}

// A connection whose queue is full: a sender waits for room without holding the session maps
// (every other task goes on), gets its frame in after the others once the writer drains, and
// ends the connection when the queue stays full.
TEST(UiDelivery, FullQueueWaitsOutsideTheLocksThenEndsTheConnection) {
  Fixture f;
  std::atomic<int> stops{0};
  auto q0 = f.add_session(0, [&] { ++stops; });
  f.set_user(0, "alice");
  for (std::size_t i = 0; i < notification_app::QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("fill"))));
  }

  const ui::AlertDisplayInfo last_alert = alert("last");  // outlives the pending send
  auto pending = asio::co_spawn(f.rt.executor(),
                                ui_client::send_alert_to_user(f.app, "alice", last_alert),
                                asio::use_future);
  // While that send waits, both maps are free for everyone else: taking them both completes
  // (a lock still held would keep this waiting until the queue has room).
  auto both = asio::co_spawn(f.rt.executor(),
                             [](std::shared_ptr<NotificationApp> a) -> asio::awaitable<void> {
                               auto users = co_await a->session_users.lock();
                               auto sessions = co_await a->ui_sessions.lock();
                             }(f.app),
                             asio::use_future);
  // Well before the send gives up waiting and ends the connection.
  ASSERT_EQ(both.wait_for(ui_client::FULL_QUEUE_WAIT / 2), std::future_status::ready)
      << "a session map stayed locked while a send waited for room";
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(take(*q0));  // the writer frees one place
  EXPECT_TRUE(pending.get());
  std::string last;
  while (auto m = take(*q0)) {
    ui::AlertDisplayInfo a;
    ASSERT_TRUE(a.ParseFromString(m->payload));
    last = a.incident_id();
  }
  EXPECT_EQ(last, "last");
  EXPECT_EQ(stops.load(), 0);

  // Full and nobody draining: the send gives up and ends the connection.
  for (std::size_t i = 0; i < notification_app::QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(f.rt.run(ui_client::send_to_session(f.app, 0, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                     alert("fill"))));
  }
  EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("late"))));
  EXPECT_EQ(stops.load(), 1);

  q0->close();
  EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("closed"))));
  EXPECT_FALSE(f.rt.run(ui_client::send_to_session(f.app, 0, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                   alert("closed"))));
  f.rt.run(ui_client::broadcast(f.app, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert("closed")));
  EXPECT_EQ(stops.load(), 1);
}

// Ids that normalise to the empty text name nobody, not each other.
TEST(UiDelivery, EmptyNormalisedIdsMatchNobody) {
  Fixture f;
  auto q0 = f.add_session(0);
  f.set_user(0, "@corp");
  for (const char* id : {"DOMAIN\\", "@other", ""}) {
    EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, id, alert("x")))) << id;
  }
  EXPECT_FALSE(take(*q0));
  EXPECT_FALSE(ui_client::same_user("@a", "@b"));
  EXPECT_TRUE(ui_client::same_user("CORP\\Bob", "bob@corp"));
}

}  // namespace
