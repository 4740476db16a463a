// The demo tool as the run path uses it, against the real Quenlowd binary: its stand-in agent mode
// logs the desktop user in and sends device-health samples, so a notice from its plug-in mode
// lands in that user's History and the Home chart gets samples. Every program runs in an isolated
// root over the same /Library folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/temp_dir.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;

constexpr auto LIMIT = 20s;

class DemoRun {
 public:
  DemoRun() : dir_("quenlow-stand-in") {
    std::filesystem::create_directories(dir_ / "library");
    service_ = start("service", QUENLOWD_PATH, {"--debug"});
  }
  std::unique_ptr<fixtures::IsolatedProcess> start(const std::string& name,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args) const {
    std::filesystem::create_directories(dir_ / name);
    fixtures::IsolatedRun run{dir_ / "library", std::nullopt, std::nullopt, dir_ / name};
    return std::make_unique<fixtures::IsolatedProcess>(run, program, args);
  }
  fixtures::IsolatedProcess& service() { return *service_; }
  std::filesystem::path library() const { return dir_ / "library"; }

 private:
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::IsolatedProcess> service_;
};

std::optional<int> exit_code(fixtures::IsolatedProcess& process) {
  auto status = process.wait(LIMIT);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

TEST(StandInAgentEndToEnd, LogsTheDesktopUserInSoTheNoticeIsInHistoryAndChartsGetSamples) {
  DemoRun demo;
  auto& service = demo.service();
  ASSERT_TRUE(service.wait_for_log("UI IPC server listening for connections at", LIMIT))
      << service.log_text();
  auto desktop = DesktopClient::connect(fixtures::ui_socket_path(demo.library()), LIMIT);
  ASSERT_TRUE(desktop) << service.log_text();
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT));

  auto agent = demo.start("agent", DEMO_TOOL_PATH, {"--agent", "--user", "alice", "--interval", "1"});
  auto features = desktop->read_message<ui::AgentFeatureInfo>(
      vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT);
  ASSERT_TRUE(features) << service.log_text() << agent->stderr_text();
  EXPECT_EQ(features->features(), vantor::AGENT_FEATURE_VANTOR);
  auto sample = desktop->read_message<vantor::AnalyticsChartData>(
      vantor::IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA, LIMIT);
  ASSERT_TRUE(sample) << service.log_text();
  EXPECT_GT(sample->timestamp(), 0);
  EXPECT_GT(sample->memory_usage(), 0u) << "this machine's memory use";
  EXPECT_TRUE(sample->wifi_connected());
  ASSERT_TRUE(service.wait_for_log("Received PortalAuthInfo - user: alice", LIMIT));
  // No portal here: the credentials' portal step fails, is logged, and nothing else follows.
  ASSERT_TRUE(service.wait_for_log("Failed to update HTTP client", LIMIT)) << service.log_text();

  auto plugin = demo.start("plugin", DEMO_TOOL_PATH, {"--id", "demo-1"});
  EXPECT_EQ(exit_code(*plugin), 0) << plugin->stderr_text();
  auto notice = desktop->read_message<ui::AlertDisplayInfo>(
      vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT);
  ASSERT_TRUE(notice) << service.log_text();
  EXPECT_EQ(notice->incident_id(), "demo-1");

  // "Review in Lumetra": the History's first page lists the notice.
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ui::GetEventsRequest{}));
  auto history = desktop->read_message<ui::GetEventsResponse>(
      vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT);
  ASSERT_TRUE(history) << service.log_text();
  EXPECT_TRUE(history->success()) << history->error();
  ASSERT_EQ(history->events_size(), 1) << service.log_text();
  EXPECT_EQ(history->events(0).incident_id(), "demo-1");

  // The Home chart's history request reaches the stand-in, which answers with its samples.
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST,
                                    vantor::GetAnalyticsDataRequest{}));
  auto chart = desktop->read_message<vantor::GetAnalyticsDataResponse>(
      vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT);
  ASSERT_TRUE(chart) << service.log_text();
  EXPECT_GE(chart->items_size(), 1);

  // SIGTERM stops the stand-in and takes its socket file away; the service carries on.
  agent->send_signal(SIGTERM);
  EXPECT_EQ(exit_code(*agent), 0) << agent->stderr_text();
  EXPECT_FALSE(std::filesystem::exists(fixtures::agent_socket_path(demo.library())));
  ASSERT_TRUE(service.wait_for_log("VANTOR server connection closed", LIMIT)) << service.log_text();
  service.send_signal(SIGINT);
  EXPECT_EQ(exit_code(service), 0) << service.log_text();
}

}  // namespace
