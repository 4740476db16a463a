// The agent link in process: the link task against a fake agent on a real Unix socket, a
// desktop connection standing as its outgoing queue in the session map, and the fake portal
// over real TLS for the credentials (the test program moves itself into an isolated root first,
// as the portal client test does).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "service/config.h"
#include "service/db.h"
#include "service/notification_app.h"
#include "service/ui_client.h"
#include "service/portal_client.h"
#include "service/vantor_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/jwt_token.h"
#include "tests/service/portal_test_main.h"
#include "tests/fixtures/test_runtime.h"
#include "ui.pb.h"

namespace {

namespace asio = boost::asio;
namespace vantor = pellis::vantor;
using namespace std::chrono_literals;
using fixtures::FakeAgent;
using notification_app::FrameQueueRef;
using notification_app::NotificationAppRef;

constexpr auto WAIT = 10s;

test_support::PortalTestEnvironment g_env;
fixtures::TestPki* g_pki = nullptr;

std::size_t g_log_start = 0;  // where the current test's records begin

std::string log_text() {
  logger::flush();
  std::string text = fixtures::read_file(g_env.log_path);
  return text.substr(std::min(g_log_start, text.size()));
}

bool wait_for_log(const std::string& text, std::size_t from = 0) {
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_text().find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A token whose payload says it expires at `exp` (the agent's tokens are JSON web tokens).
std::string token_expiring(std::uint64_t exp, const std::string& marker) {
  return test_support::jwt_with_claims(fmt::format(R"({{"exp":{},"sub":"{}"}})", exp, marker));
}

notification_app::DatabaseRef open_database(const std::filesystem::path& dir,
                                            const asio::any_io_executor& ex) {
  auto opened = db::initialize(dir / "pellis.db", config::load_default_templates(),
                               config::load_default_brand_profile());
  if (!opened) throw std::runtime_error(opened.error().chain());
  return std::make_shared<svc::AsyncLock<db::Database>>(ex, std::move(*opened));
}

class AgentLinkTest : public ::testing::Test {
 protected:
  AgentLinkTest()
      : dir_("quenlow-agent"),
        portal_client_(std::make_shared<portal_client::PortalClient>(rt_.executor(), rt_.blocking())),
        database_(open_database(dir_.path(), rt_.executor())),
        app_(std::make_shared<notification_app::NotificationApp>(rt_.executor(), database_,
                                                                 portal_client_)),
        shutdown_(rt_.executor()),
        agent_(dir_.path() / "IPC" / "agent.sock") {
    logger::flush();
    g_log_start = fixtures::read_file(g_env.log_path).size();
  }

  ~AgentLinkTest() override { stop_link(); }

  void start_link(std::chrono::milliseconds retry = 20ms,
                  vantor_client::FrameHandler handler = {}) {
    link_ =
        svc::spawn_task(rt_.executor(),
                        vantor_client::run_at(app_, shutdown_.subscribe(), agent_.path().string(),
                                              retry, std::move(handler)),
                        "agent link", {});
  }
  void stop_link() {
    if (!link_.valid()) return;
    (void)shutdown_.send();
    (void)rt_.run(link_.join());
    link_ = {};
  }

  // A desktop connection: its outgoing queue in the session map.
  FrameQueueRef add_desktop(std::uint32_t session_id) {
    auto queue = notification_app::make_frame_queue(rt_.executor());
    rt_.run(insert_session(app_, session_id, queue));
    return queue;
  }
  static asio::awaitable<void> insert_session(NotificationAppRef app, std::uint32_t id,
                                              FrameQueueRef queue,
                                              std::function<void()> stop = {}) {
    auto sessions = co_await app->ui_sessions.lock();
    (*sessions)[id] = notification_app::UiSession{std::move(queue), id, std::move(stop)};
  }

  // The next frame on a desktop queue of the given type (others are skipped).
  std::optional<ipc_client::IpcMessage> next_of(FrameQueueRef queue, vantor::IpcMessageType type) {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      while (std::optional<ipc_client::IpcMessage> m = queue->try_receive()) {
        if (m->message_type == type) return m;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::optional<FrameQueueRef> agent_sender() {
    auto g = rt_.run(app_->vantor_sender.lock());
    return *g;
  }
  bool wait_sender(bool present) {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (agent_sender().has_value() == present) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The next frame the service wrote to the agent of the given type (others are skipped).
  std::optional<fixtures::AgentFrame> agent_reads(std::uint8_t type) {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = agent_.read(100ms);
      if (f && f->type == type) return f;
    }
    return std::nullopt;
  }

  void connect() {
    ASSERT_TRUE(agent_.accept(WAIT));
    ASSERT_TRUE(wait_sender(true));
  }

  test_support::TestRuntime rt_{4, 4};
  fixtures::TempDir dir_;
  portal_client::PortalClientRef portal_client_;
  // New credentials fetch the configuration, which is stored here.
  notification_app::DatabaseRef database_;
  NotificationAppRef app_;
  svc::ShutdownSender shutdown_;
  FakeAgent agent_;
  svc::TaskHandle link_;
};

vantor::PortalAuthInfo credentials(const std::string& portal, std::uint32_t session, int features,
                                   const std::string& user, std::string access) {
  vantor::PortalAuthInfo info;
  info.set_user_id(user);
  info.set_device_id("device-1");
  info.set_access_token(std::move(access));
  info.set_pellis_portal(portal);
  info.set_features(features);
  info.set_agent_identity_token("identity-secret-0815");
  info.set_session_id(session);
  return info;
}

// Credentials: feature bits broadcast, the session's user recorded (session 0 and others), the
// portal client carrying both tokens in its headers, and no token in the log.
TEST_F(AgentLinkTest, CredentialsReachDesktopSessionMapAndPortal) {
  fixtures::FakePortal portal(*g_pki);
  auto desktop = add_desktop(0);
  start_link();
  connect();

  const std::string access = token_expiring(unix_now() + 7200, "access-secret-4711");
  ASSERT_TRUE(agent_.send(4, credentials(portal.base_url(), 0, 3, "Alice@corp.example", access)
                                 .SerializeAsString()));
  auto info = next_of(desktop, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO);
  ASSERT_TRUE(info.has_value());
  ui::AgentFeatureInfo features;
  ASSERT_TRUE(features.ParseFromString(info->payload));
  EXPECT_EQ(features.features(), 3);
  ASSERT_TRUE(wait_for_log("Scheduling proactive token refresh in ")) << log_text();

  // Credentials for another session; then the first again, unchanged.
  ASSERT_TRUE(agent_.send(4, credentials(portal.base_url(), 7, 1, "bob", access).SerializeAsString()));
  info = next_of(desktop, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(features.ParseFromString(info->payload));
  EXPECT_EQ(features.features(), 1);
  const std::size_t before_repeat = log_text().size();
  ASSERT_TRUE(agent_.send(4, credentials(portal.base_url(), 7, 1, "bob", access).SerializeAsString()));
  ASSERT_TRUE(next_of(desktop, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO).has_value())
      << "sent for every credentials message";
  ASSERT_TRUE(wait_for_log("PortalAuthInfo unchanged, skipping config fetch", before_repeat));
  {
    auto users = rt_.run(app_->session_users.lock());
    EXPECT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[0], "Alice@corp.example");
    EXPECT_EQ((*users)[7], "bob");
    auto stored = rt_.run(app_->features.lock());
    EXPECT_EQ(*stored, 1);
  }

  // The portal sees what the agent sent.
  ASSERT_TRUE(rt_.run(portal_client::fetch_config(portal_client_, std::nullopt)).has_value());
  auto requests = portal.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_NE(requests.back().header("Authorization"), nullptr);
  EXPECT_EQ(*requests.back().header("Authorization"), "Bearer " + access);
  ASSERT_NE(requests.back().header("agent-identity-tags"), nullptr);
  EXPECT_EQ(*requests.back().header("agent-identity-tags"), "identity-secret-0815");

  const std::string log = log_text();
  EXPECT_NE(log.find("Received PortalAuthInfo - user: Alice@corp.example, pellis_portal: " +
                     portal.base_url() + ", features: 3, session_id: 0"),
            std::string::npos);
  EXPECT_NE(log.find("Stored features: None"), std::string::npos);
  EXPECT_NE(log.find("Stored features: Some(Vantor)"), std::string::npos);
  EXPECT_NE(log.find("Auth token and user_id updated successfully (session 7)"), std::string::npos);
  EXPECT_EQ(log.find(access), std::string::npos);
  EXPECT_EQ(log.find("identity-secret-0815"), std::string::npos);
  EXPECT_EQ(log.find(access.substr(access.find('.') + 1, 20)), std::string::npos);
}

// A token inside the refresh window (already expired here) makes the service ask the agent for
// fresh credentials.
TEST_F(AgentLinkTest, DueTokenSendsRefreshRequestToTheAgent) {
  start_link();
  connect();
  const std::string access = token_expiring(unix_now() - 10, "expired");
  ASSERT_TRUE(agent_.send(4, credentials("https://portal.test.corvantis.com", 0, 2, "alice", access)
                                 .SerializeAsString()));
  auto request = agent_reads(9);
  ASSERT_TRUE(request.has_value()) << log_text();
  EXPECT_TRUE(request->payload.empty());
}

// Chart history: a request queued for the agent is written to it, the answer goes to the
// desktop connection; live snapshots become chart samples.
TEST_F(AgentLinkTest, ChartHistoryAndLiveSamplesReachTheDesktop) {
  start_link();
  connect();

  // No desktop connection yet: the answer is dropped.
  vantor::GetAnalyticsDataResponse history;
  for (int i = 0; i < 2; ++i) {
    auto* item = history.add_items();
    item->set_timestamp(1700000000 + i);
    item->set_cpu_usage(10 + i);
    item->set_wifi_connected(i == 1);
  }
  ASSERT_TRUE(agent_.send(6, history.SerializeAsString()));
  ASSERT_TRUE(wait_for_log("No UI connected, historical analytics data not sent"));

  auto desktop = add_desktop(0);
  ipc_client::IpcMessage request;
  request.message_type = vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST;
  ASSERT_TRUE((*agent_sender())->try_send(std::move(request)));
  ASSERT_TRUE(agent_reads(5).has_value());

  ASSERT_TRUE(agent_.send(6, history.SerializeAsString()));
  auto answer = next_of(desktop, vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE);
  ASSERT_TRUE(answer.has_value());
  vantor::GetAnalyticsDataResponse got;
  ASSERT_TRUE(got.ParseFromString(answer->payload));
  EXPECT_EQ(got.SerializeAsString(), history.SerializeAsString());

  struct Case {
    const char* name;
    vantor::AnalyticsMeasurementSnapshot snapshot;
    vantor::AnalyticsChartData expected;
  };
  std::vector<Case> cases(2);
  {
    auto& s = cases[0].snapshot;
    cases[0].name = "full";
    s.set_timestamp(1700000100);
    s.mutable_cpu_usage_measurement()->set_usage(55);
    s.mutable_cpu_usage_measurement()->set_threshold(90);
    s.mutable_memory_usage_measurement()->set_usage(66);
    s.mutable_disk_usage_measurement()->set_usage(77);
    s.mutable_wifi_quality_measurement()->set_quality(88);
    s.mutable_wifi_quality_measurement()->set_ssid("office");
    s.set_wifi_connection_state(vantor::CONNECTION_STATE_CONNECTED);
    s.set_internet_connection_state(vantor::CONNECTION_STATE_CONNECTED);
    auto& e = cases[0].expected;
    e.set_timestamp(1700000100);
    e.set_cpu_usage(55);
    e.set_memory_usage(66);
    e.set_disk_usage(77);
    e.set_wifi_quality(88);
    e.set_wifi_connected(true);
    e.set_internet_connected(true);
  }
  {
    auto& s = cases[1].snapshot;
    cases[1].name = "no cpu, wifi disconnected";
    s.set_timestamp(1700000200);
    s.mutable_memory_usage_measurement()->set_usage(5);
    s.set_wifi_connection_state(vantor::CONNECTION_STATE_DISCONNECTED);
    s.set_internet_connection_state(vantor::CONNECTION_STATE_CONNECTED);
    auto& e = cases[1].expected;
    e.set_timestamp(1700000200);
    e.set_memory_usage(5);
    e.set_internet_connected(true);
  }
  auto second = add_desktop(4);
  for (const Case& c : cases) {
    ASSERT_TRUE(agent_.send(7, c.snapshot.SerializeAsString()));
    for (const auto& queue : {desktop, second}) {
      auto sample = next_of(queue, vantor::IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA);
      ASSERT_TRUE(sample.has_value()) << c.name;
      vantor::AnalyticsChartData data;
      ASSERT_TRUE(data.ParseFromString(sample->payload));
      EXPECT_EQ(data.SerializeAsString(), c.expected.SerializeAsString()) << c.name;
    }
  }
}

// Frames the link does not act on are dropped and the session goes on; a type that fails the
// frame check ends it.
TEST_F(AgentLinkTest, DroppedFramesKeepTheSessionAndABadTypeEndsIt) {
  auto desktop = add_desktop(0);
  start_link();
  connect();
  const std::pair<std::uint8_t, std::string> frames[] = {
      {1, "\x0a\x03""abc"}, {2, ""}, {3, ""}, {4, "\xff\xff"}, {6, "\x0a"}, {7, "\x08"},
      {0, ""}, {9, ""}, {23, ""},
  };
  for (const auto& [type, payload] : frames) ASSERT_TRUE(agent_.send(type, payload));
  vantor::AnalyticsMeasurementSnapshot snapshot;
  snapshot.set_timestamp(5);
  ASSERT_TRUE(agent_.send(7, snapshot.SerializeAsString()));
  ASSERT_TRUE(next_of(desktop, vantor::IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA).has_value())
      << "the session ended early\n" << log_text();
  const std::string log = log_text();
  for (const char* record : {
           "Received Incident message via VANTOR IPC - these should now be sent via incident plugin",
           "Received ExemptionStatusUpdate message via VANTOR IPC - these should now be sent via "
           "incident plugin",
           "Received ConfigUpdateNotification message via VANTOR IPC - these should now be sent via "
           "incident plugin",
           "Failed to deserialize PortalAuthInfo message: pellis.vantor.PortalAuthInfo could not be "
           "decoded",
           "Failed to deserialize GetAnalyticsDataResponse message from VANTOR: ",
           "Failed to deserialize AnalyticsMeasurementSnapshot message: ",
           "Received unhandled message type: Unknown",
           "Received unhandled message type: RefreshAuthInfoRequest",
           "Received unhandled message type: GetEventsRequest"}) {
    EXPECT_NE(log.find(record), std::string::npos) << record;
  }

  ASSERT_TRUE(agent_.send(10, ""));
  ASSERT_TRUE(agent_.wait_closed(WAIT));
  ASSERT_TRUE(wait_for_log("VANTOR server connection closed: Unknown message type: 10"));
  ASSERT_TRUE(agent_.accept(WAIT)) << "no new attempt after the session ended";
}

// The agent goes away and comes back: the sender is cleared meanwhile, the failures are
// counted, the WARN names the first attempt, and the link connects again.
TEST_F(AgentLinkTest, AgentGoingAwayAndComingBack) {
  start_link();
  connect();
  agent_.drop_connection();
  ASSERT_TRUE(wait_sender(false)) << "vantor_sender kept after the session ended";
  ASSERT_TRUE(wait_for_log("VANTOR server connection closed: Failed to read message length"));
  ASSERT_TRUE(wait_for_log("VANTOR connection error (attempt 1): Failed to read message length"));

  agent_.stop_listening();
  ASSERT_TRUE(wait_for_log("Failed to connect to VANTOR server at " + agent_.path().string() + ": "));
  // Every socket file is checked before connecting: one that another user owns is refused.
  agent_.listen(/*owner=*/65534);
  ASSERT_TRUE(wait_for_log("possible impersonation"));
  EXPECT_FALSE(agent_.accept(200ms));
  agent_.stop_listening();
  agent_.listen();
  connect();
  EXPECT_EQ(log_text().find("VANTOR connection error (attempt 2)"), std::string::npos);
}

// A desktop program that stops reading (its queue full) holds up neither the agent session nor
// the session map: the session keeps writing queued requests and reading frames. The chart
// history it cannot take ends its connection, as any other send to it would.
TEST_F(AgentLinkTest, StalledDesktopDoesNotStallTheAgentSession) {
  auto stalled = notification_app::make_frame_queue(rt_.executor());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  rt_.run(insert_session(app_, 0, stalled, [stalled, stopped] {
    *stopped = true;
    stalled->close();
  }));
  for (std::size_t i = 0; i < notification_app::QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(stalled->try_send(ipc_client::IpcMessage{}));
  }
  start_link();
  connect();
  vantor::AnalyticsMeasurementSnapshot snapshot;
  snapshot.set_timestamp(1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(agent_.send(7, snapshot.SerializeAsString()));
  vantor::GetAnalyticsDataResponse history;
  history.add_items()->set_timestamp(1);
  ASSERT_TRUE(agent_.send(6, history.SerializeAsString()));
  // While the session waits for room for the chart history, the session map stays free: taking
  // it completes well before that wait ends.
  std::this_thread::sleep_for(200ms);
  auto taken = asio::co_spawn(rt_.executor(),
                              [](notification_app::NotificationAppRef app) -> asio::awaitable<void> {
                                auto sessions = co_await app->ui_sessions.lock();
                              }(app_),
                              asio::use_future);
  ASSERT_EQ(taken.wait_for(ui_client::FULL_QUEUE_WAIT / 2), std::future_status::ready)
      << "the session map stays locked while the desktop's queue is full";
  ASSERT_TRUE(agent_.send(7, snapshot.SerializeAsString()));

  ipc_client::IpcMessage request;
  request.message_type = vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST;
  ASSERT_TRUE((*agent_sender())->try_send(std::move(request)));
  ASSERT_TRUE(agent_reads(5).has_value()) << "the agent session is stuck";
  ASSERT_TRUE(wait_for_log("Failed to send historical analytics to UI session 0: queue full"));
  EXPECT_TRUE(stopped->load()) << "the stalled desktop connection was left open";
  EXPECT_NE(log_text().find("UI session 0 has read no message for 1000 ms with 100 messages "
                            "waiting, closing its connection"),
            std::string::npos);
  EXPECT_NE(log_text().find("Failed to send analytics measurement to UI session 0: queue full"),
            std::string::npos);
}

// A fault while a frame is handled ends that session like a lost connection: the link is
// cleared and the agent is connected to again.
TEST_F(AgentLinkTest, AFaultInTheSessionEndsItAndTheLinkReconnects) {
  start_link(
      20ms,
      [](notification_app::NotificationAppRef, ipc_client::IpcMessage) -> asio::awaitable<void> {
        throw std::runtime_error("frame fault");
        co_return;
      });
  connect();
  ASSERT_TRUE(agent_.send(7, vantor::AnalyticsMeasurementSnapshot{}.SerializeAsString()));
  ASSERT_TRUE(wait_for_log("VANTOR session ended by a fault: frame fault"));
  ASSERT_TRUE(wait_for_log(
      "VANTOR connection error (attempt 1): VANTOR session ended by a fault: frame fault"));
  connect();  // the next attempt reaches the agent again
}

// Shutdown during a session closes the agent connection; the sender keeps the closed queue, so
// later sends report "channel closed".
TEST_F(AgentLinkTest, ShutdownClosesTheSession) {
  start_link();
  connect();
  stop_link();
  EXPECT_TRUE(agent_.wait_closed(WAIT));
  auto sender = agent_sender();
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(notification_app::try_queue_refresh_request(**sender), "channel closed");
  const std::string log = log_text();
  EXPECT_NE(log.find("VANTOR IPC client received shutdown signal"), std::string::npos);
  EXPECT_NE(log.find("VANTOR IPC client stopped"), std::string::npos);
  EXPECT_EQ(log.find("VANTOR session ended by a fault"), std::string::npos)
      << "shutdown is no fault";
}

// ---- Resources across many agent restarts ----------------------------------------------------

struct Resources {
  long threads = 0;
  long fds = 0;
  long rss_kb = 0;
};

Resources measure() {
  Resources r;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) r.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::stol(line.substr(6));
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++r.fds;
  }
  return r;
}

// The agent restarted 1,000 times in a row (each time after one credentials message and one
// snapshot): the link reconnects every time, and threads, descriptors and memory stay flat.
TEST_F(AgentLinkTest, ThousandAgentRestartsKeepResourcesFlat) {
  auto desktop = add_desktop(0);
  start_link(1ms);
  const std::string access = token_expiring(unix_now() + 7200, "restart");
  const std::string creds =
      credentials("https://portal.test.corvantis.com", 0, 1, "alice", access).SerializeAsString();
  vantor::AnalyticsMeasurementSnapshot snapshot;
  snapshot.set_timestamp(1);
  const std::string sample = snapshot.SerializeAsString();
  constexpr int WARM_UP = 50;
  constexpr int RESTARTS = 1000;
  Resources before;
  Resources after;
  // Measured while a session is established and idle, after the warm-up and after the restarts.
  for (int i = 0; i <= WARM_UP + RESTARTS; ++i) {
    ASSERT_TRUE(agent_.accept(WAIT)) << "restart " << i;
    ASSERT_TRUE(agent_.send(4, creds));
    ASSERT_TRUE(agent_.send(7, sample));
    ASSERT_TRUE(next_of(desktop, vantor::IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA).has_value());
    if (i == WARM_UP || i == WARM_UP + RESTARTS) {
      logger::flush();
      (i == WARM_UP ? before : after) = measure();
    }
    agent_.drop_connection();
  }
  std::printf("agent restarts: threads %ld -> %ld, fds %ld -> %ld, rss %ld kB -> %ld kB\n",
              before.threads, after.threads, before.fds, after.fds, before.rss_kb, after.rss_kb);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(QUENLOW_THREAD_SANITIZER)
  // (The sanitizers' allocators hold freed memory back for a while, so there the leak check at
  // exit stands in for this one.)
  EXPECT_LT(after.rss_kb - before.rss_kb, 2048) << "memory grew across the restarts";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  g_pki = &g_env.pki;
  return test_support::run_portal_tests(argc, argv, {.name = "quenlow-agent-test"}, g_env);
}
