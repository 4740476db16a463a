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
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <nlohmann/json.hpp>

#include "pellis/assets.pb.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/log_records.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zip_archive.h"
#include "tests/service/isolated_service.h"
#include "tests/service/sample_incidents.h"
#include "tests/service/session_credentials.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
namespace gp = google::protobuf;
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

// ---- Peer text in the log -------------------------------------------------------------------

// What every text from a peer carries below: a line break followed by a record of the log's
// shape, and a bare carriage return (a terminal shows what follows it over the record's start).
const std::string FORGED = "\n2026-01-01 00:00:00.000  INFO 1 1 incident.cpp:1 FORGED\rover";

using fixtures::count_of;

// Puts a hostile text (the field's name, then FORGED) into every text field of `message`, one
// more entry into each map (key and value), one element into each empty list of messages, and
// so on down through its messages; the members of a oneof only when set, so the message keeps
// its kind. Bytes, numbers and times stay as they are.
void fill_texts(gp::Message& message, int depth = 0) {
  const gp::Descriptor& d = *message.GetDescriptor();
  const gp::Reflection& r = *message.GetReflection();
  if (depth > 4 || d.full_name() == "google.protobuf.Timestamp") return;
  for (int i = 0; i < d.field_count(); ++i) {
    const gp::FieldDescriptor& f = *d.field(i);
    if (f.real_containing_oneof() != nullptr && !r.HasField(message, &f)) continue;
    const std::string text = f.name() + FORGED;
    if (f.is_map()) {
      gp::Message* entry = r.AddMessage(&message, &f);
      const gp::Descriptor& e = *entry->GetDescriptor();
      entry->GetReflection()->SetString(entry, e.map_key(), text + "-key");
      if (e.map_value()->type() == gp::FieldDescriptor::TYPE_STRING) {
        entry->GetReflection()->SetString(entry, e.map_value(), text);
      } else if (e.map_value()->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
        fill_texts(*entry->GetReflection()->MutableMessage(entry, e.map_value()), depth + 1);
      }
    } else if (f.type() == gp::FieldDescriptor::TYPE_STRING) {
      f.is_repeated() ? r.AddString(&message, &f, text) : r.SetString(&message, &f, text);
    } else if (f.type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      if (!f.is_repeated()) {
        fill_texts(*r.MutableMessage(&message, &f), depth + 1);
        continue;
      }
      if (r.FieldSize(message, &f) == 0) r.AddMessage(&message, &f);
      for (int k = 0; k < r.FieldSize(message, &f); ++k) {
        fill_texts(*r.MutableRepeatedMessage(&message, &f, k), depth + 1);
      }
    }
  }
}

template <class M>
M filled(M message = M()) {
  fill_texts(message);
  return message;
}

// Every message type of the frames, each with its texts filled: what a peer can send on its
// socket, whether or not the service expects that type there.
std::vector<std::pair<int, std::string>> every_frame_filled() {
  return {
      {1, filled<pellis::Incident>().SerializeAsString()},
      {2, filled<pellis::ExemptionStatusUpdate>().SerializeAsString()},
      {3, filled<pellis::ConfigUpdateNotification>().SerializeAsString()},
      {4, filled<vantor::PortalAuthInfo>().SerializeAsString()},
      {5, ""},
      {6, filled<vantor::GetAnalyticsDataResponse>().SerializeAsString()},
      {7, filled<vantor::AnalyticsMeasurementSnapshot>().SerializeAsString()},
      {8, filled<vantor::AnalyticsChartData>().SerializeAsString()},
      {9, ""},
      {21, filled<ui::AlertDisplayInfo>().SerializeAsString()},
      {22, filled<ui::EventDisplayInfo>().SerializeAsString()},
      {23, filled<ui::GetEventsRequest>().SerializeAsString()},
      {24, filled<ui::GetEventsResponse>().SerializeAsString()},
      {25, filled<ui::DeleteIncidentsRequest>().SerializeAsString()},
      {26, filled<ui::DeleteIncidentsResponse>().SerializeAsString()},
      {27, filled<ui::ExemptionRequest>().SerializeAsString()},
      {28, filled<ui::ExemptionResponse>().SerializeAsString()},
      {29, filled<ui::SetLocaleRequest>().SerializeAsString()},
      {30, filled<ui::AgentFeatureInfo>().SerializeAsString()},
  };
}

// A page of the kind a gateway in front of the portal answers with: several lines, and then the
// hostile text.
std::string error_page(const std::string& what) {
  return "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\n<center>" + what +
         "</center>\n</body>\n</html>" + FORGED + "\n";
}

// Every text a plug-in, the agent, the portal (reply bodies, headers, archive entry names) and
// the desktop program can send carries a line break with a record-shaped text after it and a
// bare carriage return, on the roads the service takes with them: on arrival, in the history, in
// an exemption request, in the configuration and assets it stores, in the portal's error pages.
// Afterwards every line of the service's log is still one of its own records.
TEST(RoadEndToEnd, PeerTextCannotForgeLogRecords) {
  Road road;
  auto& service = road.process();
  auto& portal = road.portal();
  auto ok = [](std::string body) { return fixtures::ScriptedReply{.status = 200, .body = std::move(body)}; };
  auto failed = [](int status, std::string body) {
    return fixtures::ScriptedReply{.status = status, .body = std::move(body)};
  };

  // The portal's replies, in the order the roads below ask for them.
  fixtures::ScriptedReply config_error = failed(500, error_page("config"));
  config_error.headers = {{"X-Request-Id", "abc\rFORGED"}};
  portal.set_reply(FakePortal::CONFIG_PATH, fixtures::ScriptedReply{.status = 304});
  portal.push_reply(FakePortal::CONFIG_PATH, config_error);  // after the credentials
  pellis::ConfigResponse config = filled<pellis::ConfigResponse>();
  portal.push_reply(FakePortal::CONFIG_PATH, ok(config.SerializeAsString()));  // plug-in's notice

  // The archive: an entry skipped for its extension, one for its ":", the two default files read
  // at the next start (a template under a hostile event type whose configuration is no object, a
  // brand profile cut short inside a text, so the reader's complaint quotes it), and one whose
  // data does not match its checksum, so that reading it fails.
  const std::string hostile_type = "HOSTILE" + FORGED + "\x1b[2J";
  const nlohmann::json default_templates = {
      {hostile_type,
       {{"template_id", "t"}, {"brand_profile_id", "b"}, {"product_type", 2}, {"enabled", true},
        {"version", 1}, {"event_config", nlohmann::json::array({1})}}}};
  const std::string data = "not-really-a-png-0123456789";
  std::string zip = fixtures::make_zip({{.name = "skipped" + FORGED + ".txt", .data = "x"},
                                        {.name = "marked" + FORGED + ".png", .data = "x"},
                                        {.name = "default_templates.json", .data = default_templates.dump()},
                                        {.name = "default_brand_profile.json",
                                         .data = "{\"company_name\": \"Acme\x7f[2J"},
                                        {.name = "broken\nFORGED LINE\rover.png", .data = data,
                                         .deflate = false}});
  const auto at = zip.find(data);
  ASSERT_NE(at, std::string::npos);
  zip[at] ^= 1;
  pellis::AssetsResponse assets;
  assets.set_assets_data(zip);
  assets.set_assets_version(7);
  portal.set_reply(FakePortal::ASSETS_PATH, fixtures::ScriptedReply{.status = 304});
  portal.push_reply(FakePortal::ASSETS_PATH, ok(assets.SerializeAsString()));
  portal.push_reply(FakePortal::ASSETS_PATH, failed(502, error_page("assets")));
  portal.set_reply(FakePortal::EXEMPTION_REQUEST_PATH, ok(filled<pellis::ExemptionResponse>().SerializeAsString()));
  portal.push_reply(FakePortal::EXEMPTION_REQUEST_PATH, failed(500, error_page("exemption")));
  portal.set_reply(FakePortal::EXEMPTION_STATUS_PATH,
                   ok(filled<pellis::ExemptionStatusResponse>().SerializeAsString()));

  ASSERT_TRUE(service.wait_for_log("Event IPC server listening (secured) at ", LIMIT))
      << service.log_text();
  // The daily sync's first fetch has found no client yet; the fetches below are the roads'.
  ASSERT_TRUE(service.wait_for_log("Config sync task: Failed to fetch/store config", LIMIT));
  ASSERT_TRUE(road.agent().accept(LIMIT)) << service.log_text();
  auto desktop = DesktopClient::connect(fixtures::ui_socket_path(road.library()), LIMIT);
  ASSERT_TRUE(desktop) << service.log_text();
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT));

  // The desktop program's locale; the agent's credentials for a user whose name is hostile. The
  // configuration fetch they start meets the portal's error page.
  ui::SetLocaleRequest locale;
  locale.set_locale("fr-FR\r" + FORGED);
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, locale));
  ASSERT_TRUE(service.wait_for_log("(from 'fr-FR\\r\\n2026-01-01 00:00:00.000  INFO 1 1", LIMIT))
      << service.log_text();
  const std::string user = "Alice" + FORGED;
  vantor::PortalAuthInfo credentials = test_support::session_credentials(portal.base_url());
  credentials.set_user_id(user);
  credentials.set_device_id("device" + FORGED);
  ASSERT_TRUE(road.agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString()));
  ASSERT_TRUE(service.wait_for_log("Failed to fetch config after auth token update: ", LIMIT))
      << service.log_text();

  // A plug-in's notice of a new configuration: it is stored, and the archive fails to unpack;
  // the next notice meets the portal's error page for the assets.
  auto plugin = [&](int type, const std::string& payload) {
    ASSERT_TRUE(road.plugin_writes(type, payload)) << type;
  };
  const std::string fetched = "Failed to fetch/store assets after config update: ";
  plugin(vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION,
         filled<pellis::ConfigUpdateNotification>().SerializeAsString());
  ASSERT_TRUE(service.wait_for_log(fetched, LIMIT)) << service.log_text();
  plugin(vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION,
         filled<pellis::ConfigUpdateNotification>().SerializeAsString());
  for (int i = 0; i < 2000 && count_of(service.log_text(), fetched) < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(count_of(service.log_text(), fetched), 2u) << service.log_text();

  // The user's incident with every text hostile, its template not to be found, delivered twice.
  const std::string id = "evil" + FORGED;
  pellis::Incident incident = test_support::usb_block_incident(id, user);
  incident.mutable_endpoint_dlp();
  fill_texts(incident);
  incident.set_id(id);
  incident.set_user_id(user);
  plugin(vantor::IPC_MESSAGE_TYPE_INCIDENT, incident.SerializeAsString());
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) << service.log_text();
  plugin(vantor::IPC_MESSAGE_TYPE_INCIDENT, incident.SerializeAsString());
  ASSERT_TRUE(service.wait_for_log("is a duplicate delivery", LIMIT)) << service.log_text();

  // The history holds it; an exemption for it, refused by the portal's error page, then granted.
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ui::GetEventsRequest{}));
  auto page = desktop->read_message<ui::GetEventsResponse>(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT);
  ASSERT_TRUE(page) << service.log_text();
  ASSERT_EQ(page->events_size(), 1) << service.log_text();
  ui::ExemptionRequest ask;
  ask.set_incident_id(id);
  ask.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  ask.set_justification("because" + FORGED);
  for (bool granted : {false, true}) {
    ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, ask));
    auto answer = desktop->read_message<ui::ExemptionResponse>(vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, LIMIT);
    ASSERT_TRUE(answer) << service.log_text();
    EXPECT_EQ(answer->success(), granted) << service.log_text();
  }

  // A plug-in's decision on it, the chart history through the agent and back.
  pellis::ExemptionStatusUpdate decision = filled<pellis::ExemptionStatusUpdate>();
  decision.set_incident_id(id);
  decision.set_exemption_status(pellis::EXEMPTION_STATUS_APPROVED);
  decision.mutable_exemption_expiry_timestamp()->set_seconds(unix_now() + 3600);
  plugin(vantor::IPC_MESSAGE_TYPE_EXEMPTION_STATUS_UPDATE, decision.SerializeAsString());
  ASSERT_TRUE(service.wait_for_log("Restarted exemption expiry monitor task", LIMIT)) << service.log_text();
  ASSERT_TRUE(desktop->send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  for (;;) {
    auto frame = road.agent().read(LIMIT);
    ASSERT_TRUE(frame) << service.log_text();
    if (frame->type == vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST) break;
  }

  // Then every type of frame from every peer, texts filled; each peer's last frame tells when
  // the service has read all of them. The credentials among them bring a hostile portal address
  // and tokens.
  for (const auto& [type, payload] : every_frame_filled()) {
    ASSERT_TRUE(road.agent().send(static_cast<std::uint8_t>(type), payload)) << type;
    ASSERT_TRUE(desktop->send(type, payload)) << type;
    plugin(type, payload);
  }
  vantor::PortalAuthInfo tokens = filled<vantor::PortalAuthInfo>();
  tokens.set_pellis_portal(portal.base_url());
  ASSERT_TRUE(road.agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, tokens.SerializeAsString()));
  ASSERT_TRUE(road.agent().send(vantor::IPC_MESSAGE_TYPE_INCIDENT, ""));
  plugin(vantor::IPC_MESSAGE_TYPE_INCIDENT, test_support::high_cpu_incident("last").SerializeAsString());
  ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST, [&] {
    ui::DeleteIncidentsRequest r;
    r.set_incident_id(id);
    return r;
  }()));
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, LIMIT));
  for (int i = 0; i < 2000 && count_of(service.log_text(), "Received Incident message via VANTOR IPC") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(service.wait_for_log("Received incident from plugin: id=last", LIMIT)) << service.log_text();

  service.send_signal(SIGINT);
  auto status = service.wait(LIMIT);
  ASSERT_TRUE(status && WIFEXITED(*status)) << service.log_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  // The next start reads the default files the archive left in the Assets folder.
  const pid_t first = service.pid();
  auto& again = road.start_again();
  const std::string listening = "Event IPC server listening (secured) at ";
  (void)fixtures::until([&] { return count_of(again.log_text(), listening) >= 2; }, 20s);
  ASSERT_EQ(count_of(again.log_text(), listening), 2u) << again.log_text();
  again.send_signal(SIGINT);
  status = again.wait(LIMIT);
  ASSERT_TRUE(status && WIFEXITED(*status)) << again.log_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const std::string log = again.log_text();
  // The texts went through (written out), on the roads named above among others.
  for (const std::string& text : {
           std::string("Received incident from plugin: id=evil\\n2026-01-01"),
           std::string("Event template not found in db: template_id=template_id\\n2026-01-01"),
           std::string("HTTP request failed - URL: "),
           std::string("Failed to retrieve pellis config: Request to "),
           std::string("Failed to read zip entry for "),
           std::string("Failed to create exemption request for incident evil\\n2026-01-01"),
           std::string("Failed to create template for HOSTILE\\n2026-01-01"),
           std::string("Failed to parse default brand profile JSON: "),
           std::string("Acme\\x7f[2J"),
       }) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  EXPECT_GE(count_of(log, "Event template not found in db: template_id=template_id"), 2u)
      << "on arrival and in the history";
  EXPECT_TRUE(fixtures::holds_only_records(log, {first, again.pid()}));
}

}  // namespace
