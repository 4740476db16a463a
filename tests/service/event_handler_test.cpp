// The event plug-in server on its real socket (in the isolated product folder) with plug-ins
// that connect, write and close, incident processing on a real database, and the notices that
// reach the desktop sessions' queues.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "service/event_handler.h"
#include "service/exemption.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/service/service_fixture.h"
#include "ui.pb.h"

namespace {

using namespace service_test;

// One IPC frame: 32-bit little-endian length (type byte and payload), type byte, payload.
std::string frame(int type, const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(type));
  return out + payload;
}

std::string event_socket() { return paths::ipc_socket_path(ipc_client::EVENT_ENDPOINT_ID); }

// A plug-in speaks the same frames as the desktop program's stand-in: connect, write, close.
std::optional<fixtures::DesktopClient> connect_plugin() {
  return fixtures::DesktopClient::connect(event_socket(), 5s);
}

pellis::Incident dlp_incident(const std::string& id, const std::string& user) {
  pellis::Incident i;
  i.set_id(id);
  i.set_user_id(user);
  i.set_device_id("mac-1");
  i.set_template_id("tpl-none");  // not stored: the default template of the event type
  i.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  i.set_action(pellis::ACTION_BLOCK);
  i.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE);
  i.set_confidence(90);
  i.mutable_timestamp()->set_seconds(1767225600);
  (*i.mutable_parameters())["file_name"] = "plan.xlsx";
  (*i.mutable_product_context())["policy"] = "p-7";
  return i;
}

class EventServer : public ServiceFixture {
 protected:
  EventServer() {
    store_shutdown_sender();
    options_.read_timeout = 500ms;
    tasks_.push_back(svc::spawn_task(
        rt_.executor(), event_handler::run_server(app_, shutdown_.subscribe(), options_),
        "event plug-in server", {}));
    const bool listening = wait_for_log("Event IPC server listening (secured) at ");
    if (!listening) ADD_FAILURE() << log_.text();
  }

  // One plug-in connection writing `bytes`; waits until the server has handled it.
  void deliver(const std::string& bytes) {
    auto plugin = connect_plugin();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->send_raw(bytes));
    plugin->close();
    ++handled_;
    wait_handled();
  }
  // Waits until every connection counted in `handled_` has ended.
  void wait_handled() {
    for (int i = 0; i < 2000 && finished_connections() < handled_; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(finished_connections(), handled_) << log_.text();
  }
  // Every connection ends with one of these records.
  std::size_t finished_connections() {
    const std::string text = log_.text();
    return count_of(text, "connection will close") +
           count_of(text, "Error handling event connection: ");
  }
  void wait_idle() {
    for (int i = 0; i < 1000 && options_.connections.value() > 0; ++i) std::this_thread::sleep_for(5ms);
  }

  std::size_t handled_ = 0;
  event_handler::ServerOptions options_;
};

TEST_F(EventServer, SocketIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(event_socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(EventServer, IncidentReachesItsUserOnly) {
  auto bob = add_session(BOB_SESSION, "bob@corp");
  deliver(frame(1, dlp_incident("inc-1", "alice@corp.example").SerializeAsString()));
  auto notice = take(*alice_);
  ASSERT_TRUE(notice) << log_.text();
  EXPECT_EQ(notice->message_type, pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO);
  ui::AlertDisplayInfo a;
  ASSERT_TRUE(a.ParseFromString(notice->payload));
  EXPECT_EQ(a.incident_id(), "inc-1");
  EXPECT_EQ(a.timestamp(), 1767225600);
  EXPECT_FALSE(a.exemption_update_notification());
  EXPECT_NE(a.message_title(), "");
  EXPECT_EQ(a.message_body().find("{file_name}"), std::string::npos) << a.message_body();
  EXPECT_NE(a.theme_color(), "");
  EXPECT_EQ(a.event_name(), "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE");
  EXPECT_FALSE(take(*bob, 100ms)) << "another user's session gets nothing";
  EXPECT_TRUE(log_.contains("Received incident from plugin: id=inc-1"));
  EXPECT_TRUE(log_.contains("Successfully sent alert to UI for incident inc-1"));

  auto row = stored("inc-1");
  EXPECT_EQ(row.user_id, "alice@corp.example");
  EXPECT_EQ(row.timestamp, 1767225600);
  EXPECT_EQ(row.parameters.at("file_name"), "plan.xlsx");
  EXPECT_EQ(row.product_context.at("policy"), "p-7");

  // Nobody of that user connected: stored, logged as not delivered.
  deliver(frame(1, dlp_incident("inc-2", "carol").SerializeAsString()));
  EXPECT_TRUE(exists("inc-2"));
  EXPECT_TRUE(log_.contains("Alert created for incident inc-2 but UI client not connected for user carol"));
  EXPECT_FALSE(take(*alice_, 50ms));
}

TEST_F(EventServer, MonitoringIncidentIsBroadcast) {
  auto bob = add_session(BOB_SESSION, "bob@corp");
  pellis::Incident i = dlp_incident("cpu-1", "system");
  i.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  i.set_vantor_event_type(pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  deliver(frame(1, i.SerializeAsString()));
  ASSERT_TRUE(take(*alice_));
  ASSERT_TRUE(take(*bob));
  EXPECT_TRUE(log_.contains("Broadcasted VANTOR alert to all UI sessions for incident cpu-1"));
}

TEST_F(EventServer, RepeatIsStoredOnceNoticedOnceAndKeepsItsExemption) {
  const std::string bytes = frame(1, dlp_incident("dup", "alice").SerializeAsString());
  deliver(bytes);
  ASSERT_TRUE(take(*alice_));
  with_db([](db::Database& d) {
    ASSERT_TRUE(db::update_exemption_status(d, "dup", pellis::EXEMPTION_STATUS_APPROVED,
                                            std::string("ok"), 4102444800));
  });
  deliver(bytes);
  EXPECT_TRUE(log_.contains("Incident dup is a duplicate delivery, skipping UI notification (dedup)"));
  EXPECT_FALSE(take(*alice_, 100ms));
  auto row = stored("dup");
  EXPECT_EQ(row.exemption_status, pellis::EXEMPTION_STATUS_APPROVED);
  EXPECT_EQ(row.exemption_justification, "ok");
  EXPECT_EQ(row.exemption_expiry_timestamp, 4102444800);
}

TEST_F(EventServer, MissingTimestampAndMissingTemplate) {
  pellis::Incident i = dlp_incident("no-ts", "alice");
  i.clear_timestamp();
  const std::int64_t before = now_seconds();
  deliver(frame(1, i.SerializeAsString()));
  EXPECT_TRUE(log_.contains("incident no-ts: sender omitted timestamp, using receipt time"));
  EXPECT_GE(stored("no-ts").timestamp, before);
  auto notice = take(*alice_);
  ASSERT_TRUE(notice);
  ui::AlertDisplayInfo a;
  ASSERT_TRUE(a.ParseFromString(notice->payload));
  EXPECT_EQ(a.timestamp(), 0) << "the notice keeps the sender's (absent) time";

  // An event type without a stored or default template: stored, no notice, no failure.
  pellis::Incident orphan = dlp_incident("orphan", "alice");
  orphan.set_dlp_event_type(static_cast<pellis::dlp::DlpEventType>(0));
  deliver(frame(1, orphan.SerializeAsString()));
  EXPECT_TRUE(exists("orphan"));
  EXPECT_TRUE(log_.contains("Failed to create AlertDisplayInfo for incident orphan"));
  EXPECT_FALSE(log_.contains("Error handling event connection"));
  EXPECT_FALSE(take(*alice_, 100ms));
}

TEST_F(EventServer, RefusedFramesWriteNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"nothing written", "", "Failed to receive message from plugin"},
      {"type 4", frame(4, "x"), "Unexpected message type: PortalAuthInfo"},
      {"type 10", frame(10, "x"), "Failed to receive message from plugin"},
      {"undecodable incident", frame(1, "\xff\xff"), "Failed to decode Incident protobuf"},
      {"undecodable update", frame(2, "\xff"), "Failed to decode ExemptionStatusUpdate protobuf"},
      {"truncated", frame(1, "abc").substr(0, 6), "Failed to receive message from plugin"},
  };
  for (const auto& c : cases) {
    storage_test::LogCapture log;
    deliver(c.bytes);
    EXPECT_TRUE(log.contains(std::string("Error handling event connection: ") + c.error + "\n"))
        << c.what << "\n" << log.text();
  }
  EXPECT_TRUE(log_.contains("Received unexpected message type from incident plugin: PortalAuthInfo"));
  EXPECT_FALSE(take(*alice_, 50ms));

  // Two frames on one connection: only the first is handled.
  deliver(frame(1, dlp_incident("first", "alice").SerializeAsString()) +
          frame(1, dlp_incident("second", "alice").SerializeAsString()));
  EXPECT_TRUE(exists("first"));
  EXPECT_FALSE(exists("second"));
  ASSERT_TRUE(take(*alice_));
}

// A frame the plug-in writes in parts, the rest after a pause (its header, then half of it): the
// service waits for the rest within the deadline instead of taking what is there as the frame.
// The workers are held while the first part arrives, so the connection's task starts with that
// part already waiting in the socket.
TEST_F(EventServer, FrameWrittenInPartsIsReadWhole) {
  for (std::size_t first : {3, 5, 40}) {
    const std::string id = "in-parts-" + std::to_string(first);
    const std::string bytes = frame(1, dlp_incident(id, "alice").SerializeAsString());
    ASSERT_LT(first, bytes.size());
    auto held = rt_.hold_workers();
    auto plugin = connect_plugin();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->send_raw(bytes.substr(0, first)));
    std::this_thread::sleep_for(20ms);
    held.release();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(plugin->send_raw(bytes.substr(first)));
    plugin->close();
    ++handled_;
    wait_handled();
    EXPECT_TRUE(exists(id)) << "first part " << first << " bytes\n" << log_.text();
  }
  EXPECT_FALSE(log_.contains("Error handling event connection")) << log_.text();
}

// A plug-in that connects and never writes is closed after the read deadline instead of holding
// its connection for ever.
TEST_F(EventServer, SilentPluginIsClosedAfterTheDeadline) {
  std::vector<fixtures::DesktopClient> silent;
  for (int i = 0; i < 20; ++i) {
    auto plugin = connect_plugin();
    ASSERT_TRUE(plugin);
    silent.push_back(std::move(*plugin));
  }
  for (auto& p : silent) EXPECT_TRUE(p.closed_without_data(10s));
  handled_ += silent.size();
  wait_idle();
  EXPECT_EQ(options_.connections.value(), 0u);
  EXPECT_TRUE(log_.contains("Event plugin sent no message within 500 ms, closing connection"));
  // The server still serves.
  deliver(frame(1, dlp_incident("after", "alice").SerializeAsString()));
  EXPECT_TRUE(exists("after"));
}

pellis::ExemptionStatusUpdate decision(const std::string& id, int status,
                                       std::optional<std::int64_t> expiry = std::nullopt) {
  pellis::ExemptionStatusUpdate u;
  u.set_request_id("req-" + id);
  u.set_incident_id(id);
  u.set_exemption_status(static_cast<pellis::ExemptionStatus>(status));
  if (expiry) u.mutable_exemption_expiry_timestamp()->set_seconds(*expiry);
  return u;
}

// An approval from a plug-in restarts the monitor, which expires it when its time comes: the
// approval notice first, then the incremental history entry.
TEST_F(EventServer, ApprovalFromPluginThenExpiry) {
  store_incident("ex", pellis::EXEMPTION_STATUS_PENDING);
  const std::int64_t expiry = now_seconds() + 2;
  deliver(frame(2, decision("ex", 2, expiry).SerializeAsString()));
  auto approval = take(*alice_);
  ASSERT_TRUE(approval) << log_.text();
  EXPECT_EQ(approval->message_type, pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO);
  auto history = take(*alice_, 15s);
  ASSERT_TRUE(history) << log_.text();
  EXPECT_GE(now_seconds(), expiry);
  EXPECT_EQ(history->message_type, pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE);
  ui::GetEventsResponse r;
  ASSERT_TRUE(r.ParseFromString(history->payload));
  ASSERT_EQ(r.events_size(), 1);
  EXPECT_EQ(r.events(0).exemption_status(), pellis::EXEMPTION_STATUS_EXPIRED);
  EXPECT_TRUE(log_.contains("Received exemption status update from plugin: request_id=req-ex"));
  EXPECT_TRUE(log_.contains("Restarted exemption expiry monitor task"));
  // The restarted monitor is in the shared state; it ends with the broadcast.
  tasks_.push_back(**rt_.run(app_->expiry_monitor.lock()));

  // Out-of-range statuses are refused and store nothing.
  store_incident("bad", pellis::EXEMPTION_STATUS_PENDING);
  for (int status : {6, -1}) {
    deliver(frame(2, decision("bad", status).SerializeAsString()));
    EXPECT_TRUE(wait_for_log("Error handling event connection: Invalid exemption status: " +
                             std::to_string(status)));
  }
  EXPECT_EQ(stored("bad").exemption_status, pellis::EXEMPTION_STATUS_PENDING);
}

// A configuration notice leads to a configuration fetch from the portal; a failed fetch is only
// this connection's error.
TEST_F(EventServer, ConfigNoticeFetchesTheConfiguration) {
  fixtures::FakePortal portal(*g_pki);
  pellis::ConfigUpdateNotification notice;
  notice.set_version("7");
  deliver(frame(3, notice.SerializeAsString()));
  EXPECT_TRUE(log_.contains("Received config update notification from plugin, fetching and "
                            "storing PELLIS config"));
  // No credentials yet: the fetch's own error ends this connection.
  EXPECT_TRUE(log_.contains(std::string("Error handling event connection: ") +
                            std::string(portal_client::NO_HTTP_CLIENT)))
      << log_.text();
  EXPECT_TRUE(portal.requests().empty());

  auto installed = rt_.run(portal_client::update_credentials(portal_, portal.base_url(), "a", "b"));
  ASSERT_TRUE(installed) << installed.error().chain();
  deliver(frame(3, notice.SerializeAsString()));
  auto requests = portal.requests();
  ASSERT_GE(requests.size(), 1u) << log_.text();
  EXPECT_EQ(requests[0].path, fixtures::FakePortal::CONFIG_PATH);
}

TEST_F(EventServer, ShutdownStopsTheListener) {
  shutdown_.send();
  EXPECT_TRUE(rt_.run(tasks_.front().join()));
  EXPECT_TRUE(log_.contains("Event IPC server received shutdown signal"));
  EXPECT_TRUE(log_.contains("Event IPC server stopped"));
  EXPECT_FALSE(fixtures::DesktopClient::connect(event_socket(), 100ms))
      << "the socket file went with the listener";
}

}  // namespace
