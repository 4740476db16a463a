// The JSON rendering of IPC frames for debug logs.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ipc_describe.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "ui.pb.h"

namespace {

using nlohmann::json;

// One frame to render: the IPC type number, the serialised message, and the exact JSON text
// expected for it, key order included.
struct Case {
  int type;
  std::string payload;
  std::string expected;
};

// Builds one case for each IPC type, and both the rendering test and the thread test run through
// them. Fields left unset must not appear in the expected text, so each case shows just what it
// sets. A new IPC type needs a case here and a higher count in RendersEveryIpcType.
std::vector<Case> every_ipc_type() {
  std::vector<Case> cases;

  pellis::Incident incident;
  incident.set_id("inc-1");
  incident.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  incident.set_user_id("bob");
  // A Timestamp message is rendered as a UTC date: 1700000000 seconds is 2023-11-14T22:13:20Z.
  // Plain integer timestamps further down keep their digits instead.
  incident.mutable_timestamp()->set_seconds(1700000000);
  incident.set_vantor_event_type(pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  incident.mutable_vantor()->set_application_name("Xcode");
  incident.mutable_vantor()->set_metric_value(93.5);
  // The expected value is the quoted "86400", because the protobuf JSON mapping writes 64-bit
  // integers as strings. The 32-bit integers in later cases appear without quotes.
  incident.mutable_vantor()->mutable_device_health()->set_uptime_seconds(86400);
  cases.push_back({1, incident.SerializeAsString(),
                   R"({"id":"inc-1","productType":"PRODUCT_TYPE_VANTOR","userId":"bob",)"
                   R"("timestamp":"2023-11-14T22:13:20Z","vantorEventType":"VANTOR_EVENT_TYPE_HIGH_CPU",)"
                   R"("vantor":{"applicationName":"Xcode","metricValue":93.5,)"
                   R"("deviceHealth":{"uptimeSeconds":"86400"}}})"});

  pellis::ExemptionStatusUpdate update;
  update.set_incident_id("inc-1");
  update.set_exemption_granted(true);
  // This is 86400 seconds after the incident's timestamp, so the expected date is exactly one day
  // later.
  update.mutable_exemption_expiry_timestamp()->set_seconds(1700086400);
  update.set_exemption_status(pellis::EXEMPTION_STATUS_APPROVED);
  cases.push_back({2, update.SerializeAsString(),
                   R"({"incidentId":"inc-1","exemptionGranted":true,)"
                   R"("exemptionExpiryTimestamp":"2023-11-15T22:13:20Z",)"
                   R"("exemptionStatus":"EXEMPTION_STATUS_APPROVED"})"});

  pellis::ConfigUpdateNotification notice;
  notice.set_version("42");
  cases.push_back({3, notice.SerializeAsString(), R"({"version":"42"})"});

  pellis::vantor::PortalAuthInfo auth;
  auth.set_user_id("alice");
  auth.set_device_id("dev");
  auth.set_access_token("abc");
  auth.set_pellis_portal("https://tenant.example");
  auth.set_features(3);
  // The mask counts bytes, not characters: t, two bytes for the accented letter, s and t make the
  // expected "***(5 chars)".
  auth.set_agent_identity_token("t\xc3\xa9st");  // 5 bytes, 4 characters
  auth.set_session_id(501);
  // The masked rendering keeps the fields in declaration order, like every other rendering.
  cases.push_back({4, auth.SerializeAsString(),
                   R"j({"userId":"alice","deviceId":"dev","accessToken":"***(3 chars)",)j"
                   R"j("pellisPortal":"https://tenant.example","features":3,)j"
                   R"j("agentIdentityToken":"***(5 chars)","sessionId":501})j"});

  // This type is sent with an empty payload, which decodes to a message with nothing set and so
  // renders as an empty object.
  cases.push_back({5, "", "{}"});

  pellis::vantor::GetAnalyticsDataResponse history;
  auto* sample = history.add_items();
  // This timestamp is a plain 64-bit integer, not a Timestamp message, so the text holds
  // "1700000000" in quotes rather than a date.
  sample->set_timestamp(1700000000);
  sample->set_cpu_usage(12);
  sample->set_wifi_connected(true);
  cases.push_back({6, history.SerializeAsString(),
                   R"({"items":[{"timestamp":"1700000000","cpuUsage":12,"wifiConnected":true}]})"});

  pellis::vantor::AnalyticsMeasurementSnapshot snapshot;
  snapshot.set_timestamp(1700000000);
  snapshot.mutable_wifi_quality_measurement()->set_ssid("Office");
  // Enumeration fields are rendered by their full schema name, while the quality number beside it
  // stays a bare 70.
  snapshot.mutable_wifi_quality_measurement()->set_level(pellis::vantor::QUALITY_LEVEL_GOOD);
  snapshot.mutable_wifi_quality_measurement()->set_quality(70);
  snapshot.set_wifi_connection_state(pellis::vantor::CONNECTION_STATE_CONNECTED);
  cases.push_back({7, snapshot.SerializeAsString(),
                   R"({"timestamp":"1700000000","wifiQualityMeasurement":{"ssid":"Office",)"
                   R"("level":"QUALITY_LEVEL_GOOD","quality":70},)"
                   R"("wifiConnectionState":"CONNECTION_STATE_CONNECTED"})"});

  pellis::vantor::AnalyticsChartData chart;
  chart.set_timestamp(1700000000);
  chart.set_memory_usage(55);
  chart.set_internet_connected(true);
  cases.push_back({8, chart.SerializeAsString(),
                   R"({"timestamp":"1700000000","memoryUsage":55,"internetConnected":true})"});

  cases.push_back({9, "", "{}"});

  ui::AlertDisplayInfo alert;
  alert.set_incident_id("inc-1");
  // Here the product type is a plain integer and renders as 1. In the incident case above the
  // field is an enumeration and renders as a name.
  alert.set_product_type(1);
  alert.set_timestamp(1700000000);
  alert.set_message_title("Blocked");
  alert.set_popup_type(1);
  alert.set_auto_dismiss_seconds(10);
  alert.set_event_name("DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE");
  cases.push_back({21, alert.SerializeAsString(),
                   R"({"incidentId":"inc-1","productType":1,"timestamp":"1700000000",)"
                   R"("messageTitle":"Blocked","popupType":1,"autoDismissSeconds":10,)"
                   R"("eventName":"DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE"})"});

  ui::EventDisplayInfo row;
  row.set_incident_id("inc-1");
  row.set_event_type(1000);
  // The status is an enumeration and prints its name, but event_type is a plain number and prints
  // 1000. The expiry is an integer here, so it stays a quoted number, unlike the date in the
  // ExemptionStatusUpdate case.
  row.set_exemption_status(pellis::EXEMPTION_STATUS_PENDING);
  row.set_exemption_expiry_timestamp(1700086400);
  cases.push_back({22, row.SerializeAsString(),
                   R"({"incidentId":"inc-1","eventType":1000,)"
                   R"("exemptionStatus":"EXEMPTION_STATUS_PENDING","exemptionExpiryTimestamp":"1700086400"})"});

  ui::GetEventsRequest events_request;
  events_request.set_max_timestamp(1700000000);
  cases.push_back({23, events_request.SerializeAsString(), R"({"maxTimestamp":"1700000000"})"});

  ui::GetEventsResponse events_response;
  events_response.set_success(true);
  events_response.set_has_more(true);
  // The list entry sets a single field, which shows that unset fields are also left out of nested
  // messages.
  events_response.add_events()->set_incident_id("a");
  cases.push_back({24, events_response.SerializeAsString(),
                   R"({"success":true,"hasMore":true,"events":[{"incidentId":"a"}]})"});

  ui::DeleteIncidentsRequest delete_request;
  delete_request.set_delete_all(true);
  cases.push_back({25, delete_request.SerializeAsString(), R"({"deleteAll":true})"});

  ui::DeleteIncidentsResponse delete_response;
  delete_response.set_success(true);
  cases.push_back({26, delete_response.SerializeAsString(), R"({"success":true})"});

  ui::ExemptionRequest exemption_request;
  exemption_request.set_incident_id("inc-1");
  exemption_request.set_product_type(2);
  exemption_request.set_justification("Need it");
  cases.push_back({27, exemption_request.SerializeAsString(),
                   R"({"incidentId":"inc-1","productType":2,"justification":"Need it"})"});

  ui::ExemptionResponse exemption_response;
  exemption_response.set_incident_id("inc-1");
  exemption_response.set_exemption_status(pellis::EXEMPTION_STATUS_DENIED);
  exemption_response.set_error_message("i18n::errors.exemption_processing_failed");
  cases.push_back({28, exemption_response.SerializeAsString(),
                   R"({"incidentId":"inc-1","exemptionStatus":"EXEMPTION_STATUS_DENIED",)"
                   R"("errorMessage":"i18n::errors.exemption_processing_failed"})"});

  ui::SetLocaleRequest locale;
  locale.set_locale("de-DE");
  cases.push_back({29, locale.SerializeAsString(), R"({"locale":"de-DE"})"});

  ui::AgentFeatureInfo features;
  features.set_features(3);
  cases.push_back({30, features.SerializeAsString(), R"({"features":3})"});
  return cases;
}

TEST(DescribeIpcMessage, RendersEveryIpcType) {
  const auto cases = every_ipc_type();
  // Types 1 to 9 give nine cases and types 21 to 30 give ten, 19 in all. The count guards against
  // a case being dropped from the list unnoticed.
  ASSERT_EQ(cases.size(), 19U);
  for (const auto& c : cases) {
    // Adds the type number to any failure in this round, since all cases share the same two
    // checks.
    SCOPED_TRACE(c.type);
    EXPECT_TRUE(pellis::vantor::IpcMessageType_IsValid(c.type));
    // Compares the raw text, not parsed JSON, so a change in key order or added white space fails
    // as well.
    EXPECT_EQ(ipc_client::describe_ipc_message(c.type, c.payload), c.expected);
  }
}

TEST(DescribeIpcMessage, Placeholders) {
  EXPECT_EQ(ipc_client::describe_ipc_message(0, ""), "<unknown message type>");
  // The payload is well formed (field 1, length 1, "x"), yet the answer is the same as for an
  // empty one: the type number alone decides this placeholder.
  EXPECT_EQ(ipc_client::describe_ipc_message(0, "\x0a\x01x"), "<unknown message type>");
  // 15 lies in the gap between the two ranges of known types, 1 to 9 and 21 to 30.
  EXPECT_EQ(ipc_client::describe_ipc_message(15, ""), "<unknown message type>");
  // Field 1 claims 5 bytes, only 1 follows.
  EXPECT_EQ(ipc_client::describe_ipc_message(21, std::string("\x0a\x05x", 3)),
            "<decode failed: Failed to decode message to DynamicMessage>");
  // Wire type 7 does not exist.
  EXPECT_EQ(ipc_client::describe_ipc_message(4, "\x0f"),
            "<decode failed: Failed to decode message to DynamicMessage>");
  // A number that names no enumeration value stays a number.
  pellis::Incident incident;
  incident.set_vantor_event_type(static_cast<pellis::vantor::VantorEventType>(1011));
  EXPECT_EQ(ipc_client::describe_ipc_message(1, incident.SerializeAsString()),
            R"({"vantorEventType":1011})");
  // Unknown fields are skipped: field 5 of AlertDisplayInfo does not exist.
  EXPECT_EQ(ipc_client::describe_ipc_message(21, "\x28\x01"), "{}");
}

TEST(DescribeIpcMessage, CredentialsNeverShowTokens) {
  pellis::vantor::PortalAuthInfo auth;
  // The length is large enough that any leaked part would show up as a run of x, while the mask
  // may reveal only the count, 812.
  auth.set_access_token(std::string(812, 'x'));
  // The C++ literal holds one backslash. JSON escapes it, so the raw string expected below
  // contains two.
  auth.set_user_id("CORP\\token-user");  // a value holding "token" is not masked, only names
  const auto text = ipc_client::describe_ipc_message(4, auth.SerializeAsString());
  EXPECT_EQ(text, R"j({"userId":"CORP\\token-user","accessToken":"***(812 chars)"})j");
  // Looks for the token text itself, so this check keeps its meaning even if the wording of the
  // mask is changed.
  EXPECT_EQ(text.find("xxx"), std::string::npos);
}

// Pins down which members are masked. The name must contain "token" in upper or lower case, and
// the value must be a string; an empty string is masked too, as "***(0 chars)". Numbers, null,
// arrays and objects under such a name are expected back unchanged, contents included. "tökenLike"
// does not match because of its ö.
TEST(RedactTokenFields, MasksStringsUnderTokenNamesAtAnyDepth) {
  auto value = json::parse(R"({
    "accessToken": "abc",
    "REFRESH_TOKEN": "",
    "MyTokenCount": 7,
    "idTokens": ["a", "b"],
    "tokenInfo": {"accessToken": "inner"},
    "nested": {"deeper": [{"sessionToken": "s\u00e9"}, {"token": null}]},
    "userId": "alice",
    "tökenLike": "kept"
  })");
  ipc_client::redact_token_fields(value);
  EXPECT_EQ(value, json::parse(R"j({
    "accessToken": "***(3 chars)",
    "REFRESH_TOKEN": "***(0 chars)",
    "MyTokenCount": 7,
    "idTokens": ["a", "b"],
    "tokenInfo": {"accessToken": "inner"},
    "nested": {"deeper": [{"sessionToken": "***(3 chars)"}, {"token": null}]},
    "userId": "alice",
    "tökenLike": "kept"
  })j"));

  // The root may be an array as well. The bare string "token" is kept, because it is an array
  // element and has no member name.
  auto top = json::parse(R"([{"token": "x"}, "token", 1])");
  ipc_client::redact_token_fields(top);
  EXPECT_EQ(top, json::parse(R"j([{"token": "***(1 chars)"}, "token", 1])j"));
}

// Eight threads render all 19 cases 20 times, 3040 calls in total, to exercise whatever state the
// renderer shares between calls.
TEST(DescribeIpcMessage, SafeFromManyThreads) {
  const auto cases = every_ipc_type();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. Mismatches are counted here and checked on the main thread.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads are running. The two
    // vectors are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&cases, &failures, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) {
          if (ipc_client::describe_ipc_message(c.type, c.payload) != c.expected) ++failures[t];
        }
      }
    });
  }
  // All threads must be joined before failures is read. A thread still joinable when its object is
  // destroyed would also end the process.
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
