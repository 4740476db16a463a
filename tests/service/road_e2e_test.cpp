// The whole road through the real Quenlowd binary, isolated, with the fake agent on its socket,
// the fake portal over verified TLS and a desktop client on the user-interface socket: the
// agent's credentials, a plug-in's incident shown and kept in the history, an exemption asked
// for, approved by a plug-in, expired, and the shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/isolated_service.h"
#include "tests/service/session_credentials.h"
#include "tests/service/sample_incidents.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;
using fixtures::FakePortal;

constexpr auto LIMIT = 20s;

// The service reads the precise clock; time() reads the kernel's coarse one, which can still show
// the previous second for a few milliseconds after the precise clock has passed it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Frames up to the next one of `type`; those read on the way are kept in `passed`.
std::optional<fixtures::Frame> read_until(DesktopClient& client, int type,
                                          std::vector<fixtures::Frame>& passed) {
  for (auto end = std::chrono::steady_clock::now() + LIMIT; std::chrono::steady_clock::now() < end;) {
    auto frame = client.read(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!frame) return std::nullopt;
    if (frame->type == type) return frame;
    passed.push_back(std::move(*frame));
  }
  return std::nullopt;
}

template <class M>
std::optional<M> read_as(DesktopClient& client, int type, std::vector<fixtures::Frame>& passed) {
  auto frame = read_until(client, type, passed);
  M message;
  if (!frame || !message.ParseFromString(frame->payload)) return std::nullopt;
  return message;
}

std::vector<ui::AlertDisplayInfo> notices_in(const std::vector<fixtures::Frame>& frames) {
  std::vector<ui::AlertDisplayInfo> out;
  for (const auto& f : frames) {
    if (f.type != vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO) continue;
    out.emplace_back().ParseFromString(f.payload);
  }
  return out;
}

// The service with the agent and the portal attached; plug-ins write within the test's limit.
class Road : public test_support::IsolatedService {
 public:
  Road() : IsolatedService(QUENLOWD_PATH) {}
  bool plugin_writes(int type, const std::string& payload) const {
    return IsolatedService::plugin_writes(type, payload, LIMIT);
  }
};

TEST(RoadEndToEnd, IncidentHistoryExemptionApprovalExpiryAndShutdown) {
  Road road;
  auto& service = road.process();
  ASSERT_TRUE(service.wait_for_log("Event IPC server listening (secured) at ", LIMIT))
      << service.log_text();
  ASSERT_TRUE(road.agent().accept(LIMIT)) << service.log_text();
  auto desktop = DesktopClient::connect(fixtures::ui_socket_path(road.library()), LIMIT);
  ASSERT_TRUE(desktop) << service.log_text();
  std::vector<fixtures::Frame> passed;
  ASSERT_TRUE(read_until(*desktop, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, passed));

  // 1. The agent's credentials for the console session: the desktop program gets the bits.
  const vantor::PortalAuthInfo credentials = test_support::session_credentials(road.portal().base_url());
  ASSERT_TRUE(road.agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO,
                                credentials.SerializeAsString()));
  auto features = read_as<ui::AgentFeatureInfo>(*desktop, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO,
                                                passed);
  ASSERT_TRUE(features) << service.log_text();
  EXPECT_EQ(features->features(), 3);
  ASSERT_TRUE(service.wait_for_log("Auth token and user_id updated successfully (session 0)", LIMIT))
      << service.log_text();

  // 2. A plug-in's DLP incident for the same user, spelt with a domain suffix.
  const pellis::Incident incident = test_support::usb_block_incident("road-1", "alice@corp");
  ASSERT_TRUE(road.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT, incident.SerializeAsString()));
  auto notice = read_as<ui::AlertDisplayInfo>(*desktop, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                              passed);
  ASSERT_TRUE(notice) << service.log_text();
  EXPECT_EQ(notice->incident_id(), "road-1");
  EXPECT_EQ(notice->product_type(), pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  EXPECT_FALSE(notice->exemption_update_notification());
  EXPECT_EQ(notice->timestamp(), 1767225600);
  EXPECT_EQ(notice->message_title(), "Unauthorized Device Access");
  EXPECT_EQ(notice->message_body(),
            "An attempt to access USB: SanDisk was blocked due to a violation of company policy.");
  EXPECT_FALSE(notice->theme_color().empty());

  // 3. The history holds it; no second notice came before the answer.
  passed.clear();
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ui::GetEventsRequest{}));
  auto history = read_as<ui::GetEventsResponse>(*desktop, vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
                                                passed);
  ASSERT_TRUE(history) << service.log_text();
  EXPECT_TRUE(history->success()) << history->error();
  EXPECT_FALSE(history->incremental());
  ASSERT_EQ(history->events_size(), 1);
  EXPECT_EQ(history->events(0).incident_id(), "road-1");
  EXPECT_EQ(history->events(0).message_title(), "Unauthorized Device Access");
  EXPECT_TRUE(notices_in(passed).empty()) << "exactly one notice for the incident";

  // 4. The user asks for an exemption: the portal gets the request, the answer is pending.
  ui::ExemptionRequest ask;
  ask.set_incident_id("road-1");
  ask.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  ask.set_justification("Needed for the audit");
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, ask));
  auto pending = read_as<ui::ExemptionResponse>(*desktop, vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE,
                                                passed);
  ASSERT_TRUE(pending) << service.log_text();
  EXPECT_TRUE(pending->success()) << pending->error_message();
  EXPECT_EQ(pending->incident_id(), "road-1");
  EXPECT_EQ(pending->exemption_status(), pellis::EXEMPTION_STATUS_PENDING);
  std::optional<pellis::ExemptionRequest> sent;
  for (const auto& r : road.portal().requests()) {
    if (r.path != FakePortal::EXEMPTION_REQUEST_PATH) continue;
    EXPECT_FALSE(sent) << "one request to the portal";
    ASSERT_TRUE(sent.emplace().ParseFromString(r.body));
  }
  ASSERT_TRUE(sent) << service.log_text();
  EXPECT_EQ(sent->incident_id(), "road-1");
  EXPECT_EQ(sent->user_id(), "alice@corp");
  EXPECT_EQ(sent->justification(), "Needed for the audit");

  // 5. A plug-in brings the approval, valid for a few seconds: the approval notice, then the
  // expiry as one changed history row, never before the expiry time.
  const std::int64_t expiry = unix_now() + 3;
  pellis::ExemptionStatusUpdate approval;
  approval.set_request_id("req-1");
  approval.set_incident_id("road-1");
  approval.set_exemption_status(pellis::EXEMPTION_STATUS_APPROVED);
  approval.mutable_exemption_expiry_timestamp()->set_seconds(expiry);
  passed.clear();
  ASSERT_TRUE(road.plugin_writes(vantor::IPC_MESSAGE_TYPE_EXEMPTION_STATUS_UPDATE,
                                 approval.SerializeAsString()));
  auto approved = read_as<ui::AlertDisplayInfo>(*desktop, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                passed);
  ASSERT_TRUE(approved) << service.log_text();
  EXPECT_EQ(approved->incident_id(), "road-1");
  EXPECT_TRUE(approved->exemption_update_notification());

  auto expired = read_as<ui::GetEventsResponse>(*desktop, vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
                                                passed);
  ASSERT_TRUE(expired) << service.log_text();
  EXPECT_GE(unix_now(), expiry) << "expired early";
  EXPECT_TRUE(expired->success());
  EXPECT_TRUE(expired->incremental());
  ASSERT_EQ(expired->events_size(), 1);
  EXPECT_EQ(expired->events(0).incident_id(), "road-1");
  EXPECT_EQ(expired->events(0).exemption_status(), pellis::EXEMPTION_STATUS_EXPIRED);
  EXPECT_TRUE(notices_in(passed).empty()) << "one approval notice";

  // The history now tells the same.
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ui::GetEventsRequest{}));
  auto after = read_as<ui::GetEventsResponse>(*desktop, vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE,
                                              passed);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->events_size(), 1);
  EXPECT_EQ(after->events(0).exemption_status(), pellis::EXEMPTION_STATUS_EXPIRED);

  // 6. The interrupt ends every task and the service with 0.
  service.send_signal(SIGINT);
  auto status = service.wait(LIMIT);
  ASSERT_TRUE(status && WIFEXITED(*status)) << service.log_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << service.log_text();
  const std::string log = service.log_text();
  EXPECT_NE(log.find("Sending shutdown signal to 6 background tasks"), std::string::npos) << log;
  EXPECT_NE(log.find("Notification Service Shutdown Complete"), std::string::npos);
  EXPECT_EQ(log.find("identity-token"), std::string::npos);
}

}  // namespace
