// Token expiry parsing and the proactive refresh task, in process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/notification_app.h"
#include "service/portal_client.h"
#include "service/token_refresh.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/jwt_token.h"
#include "tests/fixtures/test_runtime.h"

namespace {

using namespace std::chrono_literals;
using token_refresh::base64_decode;
using token_refresh::parse_jwt_exp;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

fixtures::TempDir* g_dir = nullptr;

using test_support::base64url;

std::string token_with(const std::string& claims) { return test_support::jwt_with_claims(claims); }

std::string log_text() {
  logger::flush();
  return fixtures::read_file(g_dir->path() / "refresh.log");
}

TEST(Base64Decode, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE", "Ma"},           // no padding
      {"T", ""},               // 6 bits: no whole byte
      {"TWFuT", "Man"},        // length 1 modulo 4: the last bits are dropped
      {"TQ==TWFu", "M"},       // "=" ends the input
      {"TW=@@@", "M"},         // whatever follows "=" is ignored, even outside the alphabet
      {"=TWFu", ""},
      {"+/+/", "\xFB\xFF\xBF"},
      {"TW*u", std::nullopt},
      {"TW u", std::nullopt},
      {"-_", std::nullopt},     // the URL-safe characters are not in the standard alphabet
      {"TWF\xC3\xA9", std::nullopt},  // non-ASCII
      {std::string("TW\0u", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_decode(c.in), c.out) << "input: " << c.in;
  }
}

TEST(ParseJwtExp, Table) {
  // A claims text whose base64url form holds "-" and "_" (">>>" and "???" in the bytes).
  const std::string url_safe = R"({"exp":42,"a":">>>???"})";
  ASSERT_NE(base64url(url_safe).find_first_of("-_"), std::string::npos);
  // 21 bytes: an encoding of length 28 (0 modulo 4) to which one stray character is added.
  const std::string aligned = R"({"exp":7,"pad":"xxx"})";
  ASSERT_EQ(base64url(aligned).size() % 4, 0u);

  struct Case {
    std::string token;
    std::optional<std::uint64_t> exp;
  };
  const Case cases[] = {
      {token_with(R"({"exp":1700000000})"), 1700000000},
      {token_with(R"({"sub":"a","exp":0})"), 0},
      {token_with(R"({"exp":18446744073709551615})"), U64_MAX},
      {token_with(R"({"exp":1799})"), 1799},
      {token_with(url_safe), 42},
      {"h." + base64url(aligned) + "A.s", 7},           // length 1 modulo 4: decoded unpadded
      {"h." + base64url(R"({"exp":5})") + "=.s", 5},      // explicit padding
      {"h." + base64url(R"({"exp":5})") + "=x!y.s", 5},   // "=" ends the payload
      {"h.eyJle=HAiOjV9.s", std::nullopt},                // "=" in the middle cuts the JSON
      {token_with(R"({"exp":18446744073709551616})"), std::nullopt},
      {token_with(R"({"exp":-5})"), std::nullopt},
      {token_with(R"({"exp":1.5E9})"), std::nullopt},
      {token_with(R"({"exp":1.5})"), std::nullopt},
      {token_with(R"({"exp":"1700000000"})"), std::nullopt},
      {token_with(R"({"exp":null})"), std::nullopt},
      {token_with(R"({"iat":1})"), std::nullopt},
      {token_with(R"([{"exp":1}])"), std::nullopt},
      {token_with("not json"), std::nullopt},
      {token_with("{\"exp\":1,\"n\":\"\xFF\"}"), std::nullopt},  // not UTF-8
      {"h.eyJleHAiOjF9\xC3\xA9.s", std::nullopt},                // non-ASCII in the payload
      {"h." + base64url(R"({"exp":1})"), std::nullopt},          // two parts
      {token_with(R"({"exp":1})") + ".x", std::nullopt},         // four parts
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_jwt_exp(c.token), c.exp) << "token: " << c.token;
  }
}

TEST(PlanRefresh, Table) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::uint64_t exp, now, refresh_at, delay;
  };
  const Case cases[] = {
      {now + 2000, now, now + 200, 200},
      {now + 1800, now, now, 60},  // the refresh moment is now
      {now + 1000, now, now - 800, 60},
      {now + 1, now, now - 1799, 60},
      {now, now, now - 1800, 0},
      {now - 5, now, now - 1805, 0},
      {1000, 500, 0, 60},  // exp below the lead time
      {1000, 1000, 0, 0},
      {1800, 0, 0, 60},
      {U64_MAX, now, U64_MAX - 1800, U64_MAX - 1800 - now},
      {U64_MAX, 0, U64_MAX - 1800, U64_MAX - 1800},
  };
  for (const Case& c : cases) {
    token_refresh::RefreshPlan plan = token_refresh::plan_refresh(c.exp, c.now);
    EXPECT_EQ(plan.refresh_at, c.refresh_at) << "exp " << c.exp << " now " << c.now;
    EXPECT_EQ(plan.delay, c.delay) << "exp " << c.exp << " now " << c.now;
  }
}

class RefreshTaskTest : public ::testing::Test {
 protected:
  RefreshTaskTest()
      : app_(std::make_shared<notification_app::NotificationApp>(
            rt_.executor(), nullptr,
            std::make_shared<portal_client::PortalClient>(rt_.executor(), rt_.blocking()))) {}

  notification_app::FrameQueueRef connect_agent() {
    auto queue = notification_app::make_frame_queue(rt_.executor());
    rt_.run(store_sender(app_, queue));
    return queue;
  }
  static boost::asio::awaitable<void> store_sender(notification_app::NotificationAppRef app,
                                                   notification_app::FrameQueueRef queue) {
    auto sender = co_await app->vantor_sender.lock();
    *sender = std::move(queue);
  }
  void schedule(const std::string& token) {
    rt_.run(token_refresh::schedule_refresh(app_, token));
  }
  std::optional<svc::TaskHandle> pending() {
    auto g = rt_.run(app_->token_refresh_task.lock());
    return *g;
  }
  // Frames queued for the agent within `timeout` (polls until one arrives, then takes all).
  std::vector<ipc_client::IpcMessage> drain(notification_app::FrameQueue& queue,
                                            std::chrono::milliseconds timeout) {
    std::vector<ipc_client::IpcMessage> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (std::optional<ipc_client::IpcMessage> m = queue.try_receive()) {
        out.push_back(std::move(*m));
      }
      if (!out.empty() || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(5ms);
    }
  }

  test_support::TestRuntime rt_;
  notification_app::NotificationAppRef app_;
};

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A far expiry must wait (not fire at once through an overflowing timer); a new token replaces
// the pending refresh, and an expired one refreshes at once with exactly one request.
TEST_F(RefreshTaskTest, FarExpiryWaitsAndANewTokenReplacesIt) {
  auto queue = connect_agent();
  schedule(token_with(R"({"exp":18446744073709551615})"));
  auto far = pending();
  ASSERT_TRUE(far.has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(far->finished()) << "a far expiry fired at once";
  EXPECT_TRUE(drain(*queue, 0ms).empty());

  // Unreadable tokens leave it pending.
  schedule("not-a-token");
  schedule(token_with(R"({"exp":-5})"));
  auto still = pending();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->finished());

  schedule(token_with(fmt::format(R"({{"exp":{}}})", unix_now() - 10)));
  auto frames = drain(*queue, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message_type, pellis::vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST);
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_TRUE(rt_.run(far->join()) == false) << "the replaced refresh was not aborted";
  // The slot is emptied just after the request is written: wait for it, within a bound.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       pending().has_value() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(pending().has_value()) << "a fired refresh empties the slot";
  EXPECT_TRUE(drain(*queue, 0ms).empty());

  std::string log = log_text();
  EXPECT_NE(log.find("seconds (exp=18446744073709551615, refresh_at=18446744073709549815)"),
            std::string::npos);
  EXPECT_NE(log.find("Failed to parse JWT exp claim, cannot schedule proactive refresh"),
            std::string::npos);
  EXPECT_NE(log.find("), refreshing immediately"), std::string::npos);
  EXPECT_NE(log.find("Sent proactive RefreshAuthInfoRequest to VANTOR"), std::string::npos);
}

// What the firing refresh reports for each state of the agent link.
TEST_F(RefreshTaskTest, FiringReportsTheAgentLinkState) {
  struct Case {
    const char* name;
    int fill;  // frames queued beforehand; -1: no agent; -2: closed queue
    const char* record;
  };
  const Case cases[] = {
      {"no agent", -1, "Cannot send proactive RefreshAuthInfoRequest - VANTOR not connected"},
      {"full", 100, "Failed to send proactive RefreshAuthInfoRequest to VANTOR: no available capacity"},
      {"closed", -2, "Failed to send proactive RefreshAuthInfoRequest to VANTOR: channel closed"},
  };
  for (const Case& c : cases) {
    notification_app::FrameQueueRef queue;
    if (c.fill != -1) {
      queue = connect_agent();
      for (int i = 0; i < c.fill; ++i) {
        ASSERT_TRUE(queue->try_send(ipc_client::IpcMessage{}));
      }
      if (c.fill == -2) queue->close();
    }
    rt_.run(token_refresh::refresh_task(app_, 0));
    EXPECT_NE(log_text().find(c.record), std::string::npos) << c.name;
    { auto g = rt_.run(app_->vantor_sender.lock()); g->reset(); }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fixtures::TempDir dir("quenlow-refresh-test");
  g_dir = &dir;
  if (!logger::init((dir.path() / "refresh.log").string(), 1, 1 << 24, logger::Level::Trace)) {
    return 1;
  }
  return RUN_ALL_TESTS();
}
