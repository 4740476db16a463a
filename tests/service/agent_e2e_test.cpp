// The real Quenlowd binary and a fake agent on the agent's socket, each run in its own isolated
// root (see tests/fixtures/isolation.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <string>

#include "pellis/vantor/auth.pb.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto WAIT = 20s;
constexpr const char* SOCKET_IN_ROOT =
    "/Library/Application Support/Corvantis/Quenlow/IPC/Quenlowd-A7B3C9E1.sock";

class AgentRun {
 public:
  AgentRun() : dir_("quenlow-agent-e2e") {
    std::filesystem::create_directories(dir_.path() / "library");
    std::filesystem::create_directories(dir_.path() / "out");
  }
  std::filesystem::path library() const { return dir_.path() / "library"; }
  fixtures::IsolatedProcess& start() {
    fixtures::IsolatedRun run{library(), std::nullopt, std::nullopt, dir_.path() / "out"};
    process_ = std::make_unique<fixtures::IsolatedProcess>(run, QUENLOWD_PATH,
                                                           std::vector<std::string>{"--debug"});
    return *process_;
  }
  int stop() {
    process_->send_signal(SIGINT);
    auto st = process_->wait(WAIT);
    if (!st || !WIFEXITED(*st)) return -1;
    return WEXITSTATUS(*st);
  }

 private:
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::IsolatedProcess> process_;
};

using fixtures::count_of;

std::string expired_token() {
  // {"exp":1000} as a JSON web token: long expired.
  return "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjEwMDB9.c2VjcmV0LXNpZ25hdHVyZQ";
}

TEST(AgentEndToEnd, CredentialsRefreshDroppedIncidentReconnectAndShutdown) {
  AgentRun run;
  fixtures::FakeAgent agent(fixtures::agent_socket_path(run.library()));
  auto& service = run.start();
  ASSERT_TRUE(agent.accept(WAIT)) << service.log_text();

  pellis::vantor::PortalAuthInfo info;
  info.set_user_id("alice");
  info.set_access_token(expired_token());
  info.set_pellis_portal("https://portal.test.corvantis.com");
  info.set_features(1);
  info.set_agent_identity_token("identity-secret-0815");
  info.set_session_id(0);
  ASSERT_TRUE(agent.send(4, info.SerializeAsString()));
  // The expired token asks the agent for fresh credentials at once.
  std::optional<fixtures::AgentFrame> frame;
  for (auto deadline = std::chrono::steady_clock::now() + WAIT;
       std::chrono::steady_clock::now() < deadline && !(frame && frame->type == 9);) {
    frame = agent.read(200ms);
  }
  ASSERT_TRUE(frame && frame->type == 9) << service.log_text();

  ASSERT_TRUE(agent.send(1, ""));
  ASSERT_TRUE(service.wait_for_log(
      "Received Incident message via VANTOR IPC - these should now be sent via incident plugin",
      WAIT));

  // The agent restarts: the service connects again after a second.
  agent.drop_connection();
  ASSERT_TRUE(agent.accept(WAIT)) << service.log_text();
  ASSERT_TRUE(service.wait_for_log(
      "VANTOR connection error (attempt 1): Failed to read message length", WAIT));

  EXPECT_EQ(run.stop(), 0);
  EXPECT_TRUE(agent.wait_closed(WAIT));
  const std::string log = service.log_text();
  for (const std::string& record :
       {"Starting IPC client, will connect to: " + std::string(SOCKET_IN_ROOT),
        std::string("Connected to VANTOR IPC server"),
        std::string("Received PortalAuthInfo - user: alice, pellis_portal: "
                    "https://portal.test.corvantis.com, features: 1, session_id: 0"),
        std::string("Stored features: Some(Vantor)"),
        std::string("Token already within refresh window (exp=1000, now="),
        std::string("Sent proactive RefreshAuthInfoRequest to VANTOR"),
        std::string("VANTOR server connection closed: Failed to read message length"),
        std::string("VANTOR IPC client received shutdown signal"),
        std::string("VANTOR IPC client stopped"),
        std::string("Notification Service Shutdown Complete")}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
  }
  EXPECT_EQ(log.find("identity-secret-0815"), std::string::npos);
  EXPECT_EQ(log.find("eyJleHAiOjEwMDB9"), std::string::npos);
}

TEST(AgentEndToEnd, WithoutAnAgentEveryAttemptFailsQuietly) {
  AgentRun run;
  auto& service = run.start();
  ASSERT_TRUE(service.wait_for_log(
      "VANTOR connection error (attempt 1): Failed to connect to VANTOR IPC server", WAIT))
      << service.log_text();
  // Three more attempts, one a second, with no further WARN.
  for (auto deadline = std::chrono::steady_clock::now() + WAIT;
       std::chrono::steady_clock::now() < deadline &&
       count_of(service.log_text(), "Attempting to connect to IPC server at: ") < 4;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(run.stop(), 0);
  const std::string log = service.log_text();
  EXPECT_GE(count_of(log, std::string("Attempting to connect to IPC server at: ") + SOCKET_IN_ROOT), 4u);
  EXPECT_GE(count_of(log, std::string("Failed to connect to VANTOR server at ") + SOCKET_IN_ROOT +
                              ": "),
            4u);
  EXPECT_EQ(count_of(log, "VANTOR connection error"), 1u);
  EXPECT_NE(log.find("VANTOR IPC client stopped"), std::string::npos);
}

}  // namespace
