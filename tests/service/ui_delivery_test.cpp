// Delivery of messages to the desktop program's connections: per user (through the session-user
// map), per session and to all, on real queues of the shared state.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "service/notification_app.h"
#include "service/ui_client.h"
#include "tests/service/test_runtime.h"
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

struct Fixture {
  test_support::TestRuntime rt;
  std::shared_ptr<NotificationApp> app =
      std::make_shared<NotificationApp>(rt.executor(), nullptr, nullptr);

  FrameQueueRef add_session(std::uint32_t id) {
    auto queue = notification_app::make_frame_queue(rt.executor());
    rt.run([](std::shared_ptr<NotificationApp> a, std::uint32_t id,
              FrameQueueRef q) -> asio::awaitable<void> {
      auto g = co_await a->ui_sessions.lock();
      (*g)[id] = notification_app::UiSession{q, id};
    }(app, id, queue));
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
  std::optional<ipc_client::IpcMessage> out;
  q.try_receive([&](boost::system::error_code, ipc_client::IpcMessage m) { out = std::move(m); });
  return out;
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

TEST(UiDelivery, ClosedAndFullQueuesFailWithoutHanging) {
  Fixture f;
  auto q0 = f.add_session(0);
  f.set_user(0, "alice");
  for (std::size_t i = 0; i < notification_app::QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("fill"))));
  }
  // Full and nobody draining: the send gives up instead of waiting for ever.
  EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("late"))));

  // Full, but the writer drains meanwhile: the frame is queued after the others.
  std::thread drainer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    take(*q0);
  });
  EXPECT_TRUE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("last"))));
  drainer.join();
  std::string last;
  while (auto m = take(*q0)) {
    ui::AlertDisplayInfo a;
    ASSERT_TRUE(a.ParseFromString(m->payload));
    last = a.incident_id();
  }
  EXPECT_EQ(last, "last");

  q0->close();
  EXPECT_FALSE(f.rt.run(ui_client::send_alert_to_user(f.app, "alice", alert("closed"))));
  EXPECT_FALSE(f.rt.run(ui_client::send_to_session(f.app, 0, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                   alert("closed"))));
  f.rt.run(ui_client::broadcast(f.app, IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert("closed")));
}

}  // namespace
