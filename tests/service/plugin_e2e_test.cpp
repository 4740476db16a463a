// Event plug-ins against the real Quenlowd binary, run in its own isolated root: incidents and
// decisions written to its event socket, and an interrupt while incidents keep arriving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/sample_incidents.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
using fixtures::DesktopClient;

using fixtures::count_of;

class ServiceWithPlugins {
 public:
  ServiceWithPlugins() : dir_("quenlow-plugin") {
    std::filesystem::create_directories(dir_ / "library");
    std::filesystem::create_directories(dir_ / "out");
    fixtures::IsolatedRun run{dir_ / "library", std::nullopt, std::nullopt, dir_ / "out"};
    process_ = std::make_unique<fixtures::IsolatedProcess>(run, QUENLOWD_PATH,
                                                           std::vector<std::string>{"--debug"});
  }
  fixtures::IsolatedProcess& process() { return *process_; }
  // The event socket as seen from outside the service's namespace.
  std::filesystem::path ui_socket_path() const { return fixtures::ui_socket_path(dir_ / "library"); }
  std::string socket_path() const {
    return (fixtures::product_dir(dir_ / "library") / "IPC" / "Quenlowd-C9D5E3F7.sock").string();
  }
  // Once the event socket listens: a desktop program, registered (its first frame, the feature
  // bits, read).
  std::optional<DesktopClient> connect_desktop() {
    if (!process_->wait_for_log("Event IPC server listening (secured) at ", 20s)) return std::nullopt;
    auto desktop = DesktopClient::connect(ui_socket_path(), 20s);
    if (!desktop ||
        !desktop->read_type(pellis::vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, 10s)) {
      return std::nullopt;
    }
    return desktop;
  }
  // A plug-in: connects, writes one frame, closes.
  void deliver(int type, const std::string& payload) const {
    auto plugin = DesktopClient::connect(socket_path(), 5s);
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->send(type, payload));
  }

 private:
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::IsolatedProcess> process_;
};

std::string incident(const std::string& id, const std::string& user) {
  return test_support::usb_block_incident(id, user).SerializeAsString();
}

TEST(PluginEndToEnd, IncidentsAndDecisionsReachTheService) {
  ServiceWithPlugins service;
  auto& p = service.process();
  ASSERT_TRUE(p.wait_for_log("Event IPC server listening (secured) at ", 20s)) << p.log_text();
  service.deliver(1, incident("inc-1", "alice"));
  ASSERT_TRUE(p.wait_for_log("Alert created for incident inc-1 but UI client not connected for user alice", 10s))
      << p.log_text();
  service.deliver(1, incident("inc-1", "alice"));
  ASSERT_TRUE(p.wait_for_log("Incident inc-1 is a duplicate delivery", 10s));

  // A decision far in the future is stored, logged without a date, and never fires.
  pellis::ExemptionStatusUpdate u;
  u.set_request_id("r-1");
  u.set_incident_id("inc-1");
  u.set_exemption_status(pellis::EXEMPTION_STATUS_APPROVED);
  u.mutable_exemption_expiry_timestamp()->set_seconds(9223372036854775807);
  service.deliver(2, u.SerializeAsString());
  ASSERT_TRUE(p.wait_for_log("Restarted exemption expiry monitor task", 10s)) << p.log_text();
  ASSERT_TRUE(p.wait_for_log("to expire at timestamp 9223372036854775807", 10s)) << p.log_text();

  service.deliver(4, "");
  ASSERT_TRUE(p.wait_for_log("Error handling event connection: Unexpected message type: PortalAuthInfo", 10s));

  p.send_signal(SIGINT);
  auto st = p.wait(20s);
  ASSERT_TRUE(st && WIFEXITED(*st)) << p.log_text();
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  const std::string log = p.log_text();
  EXPECT_EQ(log.find("has now expired"), std::string::npos);
  // The monitor that the decision restarted is not awaited at shutdown, so its record may or may
  // not make it out before the process ends; the one it replaced ended without a record.
  const std::string shutdown_record = "Exemption expiry monitor: Received shutdown signal, exiting";
  const std::size_t first = log.find(shutdown_record);
  EXPECT_TRUE(first == std::string::npos || log.find(shutdown_record, first + 1) == std::string::npos)
      << log;
}

// An experience-monitoring incident from a plug-in reaches the connected desktop program as one
// notice with the built-in template's texts, placeholders filled, and the brand's colour.
TEST(PluginEndToEnd, MonitoringIncidentReachesTheDesktopProgram) {
  ServiceWithPlugins service;
  auto& p = service.process();
  std::optional<DesktopClient> desktop = service.connect_desktop();
  ASSERT_TRUE(desktop) << p.log_text();

  service.deliver(1, test_support::high_cpu_incident("cpu-1").SerializeAsString());

  auto notice = desktop->read_message<ui::AlertDisplayInfo>(
      pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, 10s);
  ASSERT_TRUE(notice) << p.log_text();
  EXPECT_EQ(notice->incident_id(), "cpu-1");
  EXPECT_EQ(notice->timestamp(), 1767225600);
  EXPECT_EQ(notice->event_name(), "VANTOR_EVENT_TYPE_HIGH_CPU");
  EXPECT_FALSE(notice->message_title().empty());
  EXPECT_EQ(notice->message_title().find('{'), std::string::npos) << notice->message_title();
  EXPECT_FALSE(notice->theme_color().empty());
  EXPECT_FALSE(desktop->read_type(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, 300ms))
      << "exactly one notice";
  p.send_signal(SIGINT);
  auto st = p.wait(20s);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

// An incident at the event socket's frame limit makes a notice larger than the frame the desktop
// program reads: that notice is not sent (a record names the incident, shortened), and the
// connection goes on, so the next notice arrives.
TEST(PluginEndToEnd, ANoticeTooLargeForTheDesktopFrameIsNotSentAndTheNextArrives) {
  ServiceWithPlugins service;
  auto& p = service.process();
  std::optional<DesktopClient> desktop = service.connect_desktop();
  ASSERT_TRUE(desktop) << p.log_text();

  pellis::Incident large = test_support::high_cpu_incident("");
  // The id that makes the incident's frame exactly the limit a reader accepts (the id's field
  // takes a tag byte and four length bytes besides).
  const std::string id = "big-" + std::string(4'194'303 - large.ByteSizeLong() - 5 - 4, 'x');
  large.set_id(id);
  ASSERT_EQ(large.ByteSizeLong(), 4'194'303u);
  service.deliver(1, large.SerializeAsString());
  EXPECT_TRUE(p.wait_for_log("Not sending AlertDisplayInfo for incident big-" + std::string(60, 'x') +
                                 "... (" + std::to_string(id.size()) + " bytes) to UI session 0: its ",
                             20s));
  service.deliver(1, test_support::high_cpu_incident("cpu-2").SerializeAsString());

  auto notice = desktop->read_message<ui::AlertDisplayInfo>(
      pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, 20s);
  ASSERT_TRUE(notice) << "the connection did not go on";
  EXPECT_EQ(notice->incident_id(), "cpu-2");
  EXPECT_EQ(p.log_text().find("Unregistered UI connection"), std::string::npos);
  p.send_signal(SIGINT);
  auto st = p.wait(20s);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

// An interrupt while plug-ins keep writing: the listener stops and the service ends normally.
TEST(PluginEndToEnd, SigintWhileIncidentsArrive) {
  ServiceWithPlugins service;
  auto& p = service.process();
  ASSERT_TRUE(p.wait_for_log("Event IPC server listening (secured) at ", 20s)) << p.log_text();

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto plugin = DesktopClient::connect(service.socket_path(), 0ms);
      if (!plugin) break;  // the listener is gone
      if (!plugin->send(1, incident("flood-" + std::to_string(i), "alice"))) break;
      ++sent;
    }
  });
  for (int i = 0; i < 2000 && count_of(p.log_text(), "Successfully stored incident flood-") < 10; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  p.send_signal(SIGINT);
  auto st = p.wait(20s);
  stop.store(true);
  writer.join();
  ASSERT_TRUE(st && WIFEXITED(*st)) << p.log_text();
  EXPECT_EQ(WEXITSTATUS(*st), 0) << p.log_text();
  const std::string log = p.log_text();
  EXPECT_NE(log.find("Event IPC server received shutdown signal"), std::string::npos);
  EXPECT_NE(log.find("Notification Service Shutdown Complete"), std::string::npos);
  EXPECT_GE(count_of(log, "Successfully stored incident flood-"), 10u);
  EXPECT_GT(sent.load(), 10);
  EXPECT_EQ(count_of(log, "Failed to store event details"), 0u);
}

}  // namespace
