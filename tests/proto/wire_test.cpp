// Wire compatibility of the generated code with an independent implementation (python3-protobuf
// with modules generated from the same schema files).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/template.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "proto/json.h"
#include "proto/names.h"
#include "tests/fixtures/temp_dir.h"
#include "ui.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using nlohmann::json;

std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Runs the python peer in `mode` with `input` on its standard input; returns its JSON output.
json run_peer(const std::string& mode, const std::string& input = "") {
  fixtures::TempDir dir("proto-peer");
  const std::string in_path = dir / "in.json";
  const std::string out_path = dir / "out.json";
  fixtures::write_file(in_path, input);
  const std::string command = std::string("/usr/bin/python3 ") + QUENLOW_PEER_SCRIPT + " " +
                              QUENLOW_PEER_DIR + " " + mode + " < " + in_path + " > " + out_path;
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  return json::parse(fixtures::read_file(out_path));
}

// Bytes built by the peer, decoded here.
class PeerEncoded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cases_ = new json(run_peer("build")); }
  static void TearDownTestSuite() {
    delete cases_;
    cases_ = nullptr;
  }
  static std::string bytes(const std::string& name) {
    return from_hex(cases_->at(name).get<std::string>());
  }
  template <class M>
  static M decode(const std::string& name) {
    M message;
    EXPECT_TRUE(message.ParseFromString(bytes(name))) << name;
    return message;
  }
  static json* cases_;
};
json* PeerEncoded::cases_ = nullptr;

TEST_F(PeerEncoded, OneofKeepsTheMemberThatCameLast) {
  auto a = decode<pellis::Incident>("oneof_dlp_then_vantor");
  EXPECT_EQ(a.event_type_case(), pellis::Incident::kVantorEventType);
  EXPECT_EQ(a.vantor_event_type(), pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  auto b = decode<pellis::Incident>("oneof_vantor_then_dlp");
  EXPECT_EQ(b.event_type_case(), pellis::Incident::kDlpEventType);
  EXPECT_EQ(b.dlp_event_type(), pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_NON_FILE);
}

TEST_F(PeerEncoded, UnknownEnumerationNumberSurvives) {
  auto incident = decode<pellis::Incident>("unknown_vantor_1011");
  EXPECT_EQ(incident.event_type_case(), pellis::Incident::kVantorEventType);
  EXPECT_EQ(static_cast<int>(incident.vantor_event_type()), 1011);
  EXPECT_EQ(incident.SerializeAsString(), bytes("unknown_vantor_1011"));
  auto name = proto::incident_event_type_name(incident);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "Unknown VANTOR event type: 1011");
}

TEST_F(PeerEncoded, RepeatedMapKeyKeepsTheLaterValue) {
  auto incident = decode<pellis::Incident>("map_repeated_key");
  EXPECT_EQ(incident.product_context().size(), 2U);
  EXPECT_EQ(incident.product_context().at("k"), "second");
  EXPECT_EQ(incident.product_context().at("j"), "x");
}

TEST_F(PeerEncoded, ExplicitPresenceTellsFalseFromAbsent) {
  auto present = decode<pellis::ExemptionStatusUpdate>("granted_false");
  EXPECT_TRUE(present.has_exemption_granted());
  EXPECT_FALSE(present.exemption_granted());
  auto absent = decode<pellis::ExemptionStatusUpdate>("granted_absent");
  EXPECT_FALSE(absent.has_exemption_granted());
  EXPECT_FALSE(MessageDifferencer::Equals(present, absent));
  // Both encode back to exactly the peer's bytes.
  EXPECT_EQ(present.SerializeAsString(), bytes("granted_false"));
  EXPECT_EQ(absent.SerializeAsString(), bytes("granted_absent"));
}

TEST_F(PeerEncoded, FieldOrderDoesNotMatter) {
  auto a = decode<pellis::MessageContent>("content_localizations_first");
  auto b = decode<pellis::MessageContent>("content_icon_first");
  EXPECT_TRUE(MessageDifferencer::Equals(a, b));
  EXPECT_EQ(a.icon_mime_type(), pellis::IMAGE_MIME_TYPE_SVG);
  ASSERT_EQ(a.localizations_size(), 1);
  EXPECT_EQ(a.localizations(0).locale(), pellis::LOCALE_DE_DE);

  auto c = decode<pellis::InlineDlpIncident>("inline_declaration_order");
  auto d = decode<pellis::InlineDlpIncident>("inline_number_order");
  EXPECT_TRUE(MessageDifferencer::Equals(c, d));
  EXPECT_TRUE(c.has_filename());  // optional and present although empty
  EXPECT_EQ(c.filename_hash(), "h");
}

TEST_F(PeerEncoded, EncodingsMatchByteForByte) {
  pellis::EventConfig config;
  config.set_vantor_event(pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  EXPECT_EQ(to_hex(config.SerializeAsString()), "18e807");  // field 3, varint 1000
  EXPECT_EQ(config.SerializeAsString(), bytes("event_config_high_cpu"));
  auto back = decode<pellis::EventConfig>("event_config_high_cpu");
  EXPECT_EQ(back.event_type_enum_case(), pellis::EventConfig::kVantorEvent);

  EXPECT_EQ(ui::AlertDisplayInfo().SerializeAsString(), bytes("empty_alert"));
  EXPECT_EQ(bytes("empty_alert"), "");
  EXPECT_EQ(pellis::vantor::GetAnalyticsDataResponse().SerializeAsString(), "");
  EXPECT_EQ(bytes("empty_analytics_response"), "");

  ui::AlertDisplayInfo negative;
  negative.set_priority(-1);  // a negative int32 takes ten bytes
  EXPECT_EQ(negative.SerializeAsString(), bytes("negative_int32"));
  EXPECT_EQ(bytes("negative_int32").size(), 12U);
}

TEST(Decoding, SkipsUnknownFieldsAndRejectsInvalidText) {
  // ExemptionConfig has no field 4; AlertDisplayInfo has no field 5.
  pellis::ExemptionConfig config;
  ASSERT_TRUE(config.ParseFromString(std::string("\x08\x02\x20\x07\x18\x03\x28\x09", 8)));
  EXPECT_EQ(config.exemption_requests(), pellis::USER_ACTION_TYPE_ALLOWED);
  EXPECT_EQ(config.grant_duration_days(), 3);
  EXPECT_EQ(config.max_duration_days(), 9);
  ui::AlertDisplayInfo alert;
  ASSERT_TRUE(alert.ParseFromString(std::string("\x28\x01\x0a\x01i", 5)));
  EXPECT_EQ(alert.incident_id(), "i");

  // A text field that is not valid UTF-8 fails the whole decode.
  pellis::Incident incident;
  (*incident.mutable_product_context())["k"] = "ok";
  std::string bytes = incident.SerializeAsString();
  bytes[bytes.size() - 1] = '\xff';
  pellis::Incident decoded;
  EXPECT_FALSE(decoded.ParseFromString(bytes));

  // features = 3 carries both agent feature bits.
  pellis::vantor::PortalAuthInfo auth;
  ASSERT_TRUE(auth.ParseFromString(std::string("\x28\x03", 2)));
  EXPECT_TRUE(auth.features() & pellis::vantor::AGENT_FEATURE_VANTOR);
  EXPECT_TRUE(auth.features() & pellis::vantor::AGENT_FEATURE_PELLIS_V2);
}

// Bytes built here, decoded by the peer.
struct Item {
  std::string type;
  std::string bytes;
};

json peer_decode(const std::vector<Item>& items) {
  json request = json::array();
  for (const auto& item : items) request.push_back({{"type", item.type}, {"hex", to_hex(item.bytes)}});
  auto result = run_peer("decode", request.dump());
  EXPECT_EQ(result.size(), items.size());
  return result;
}

TEST(PeerDecoded, SeesWhatWeEncoded) {
  pellis::Incident dlp;
  dlp.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE);
  dlp.mutable_product_context()->insert({"k", "first"});
  pellis::Incident vantor;
  vantor.set_vantor_event_type(static_cast<pellis::vantor::VantorEventType>(1011));
  vantor.mutable_product_context()->insert({"k", "second"});

  pellis::ExemptionStatusUpdate granted_false;
  granted_false.set_exemption_granted(false);
  pellis::ExemptionStatusUpdate granted_absent;
  granted_absent.set_request_id("r");

  auto out = peer_decode({
      {"pellis.Incident", dlp.SerializeAsString() + vantor.SerializeAsString()},
      {"pellis.ExemptionStatusUpdate", granted_false.SerializeAsString()},
      {"pellis.ExemptionStatusUpdate", granted_absent.SerializeAsString()},
      {"pellis.Incident", ""},
      {"ui.AlertDisplayInfo", ""},
  });
  ASSERT_EQ(out.size(), 5U);
  EXPECT_EQ(out[0]["oneofs"]["event_type"], "vantor_event_type");
  EXPECT_EQ(out[0]["json"]["vantorEventType"], 1011);  // unknown number kept as a number
  EXPECT_EQ(out[0]["json"]["productContext"]["k"], "second");
  EXPECT_EQ(out[1]["presence"]["exemption_granted"], true);
  EXPECT_EQ(out[1]["json"]["exemptionGranted"], false);
  EXPECT_EQ(out[2]["presence"]["exemption_granted"], false);
  EXPECT_EQ(out[3]["oneofs"]["event_type"], nullptr);
  EXPECT_EQ(out[3]["oneofs"]["product_incident"], nullptr);
  EXPECT_EQ(out[3]["json"], json::object());
  EXPECT_EQ(out[4]["hex"], "");
}

TEST(PeerDecoded, FullMessagesAgreeFieldByField) {
  pellis::Incident incident;
  incident.set_tsg_id("tsg-1");
  incident.set_id("inc-42");
  incident.set_product_type(pellis::PRODUCT_TYPE_DLP_INLINE);
  incident.set_user_id("CORP\\Alice");
  incident.mutable_timestamp()->set_seconds(1700000000);
  incident.mutable_timestamp()->set_nanos(5000);
  incident.set_action(pellis::ACTION_BLOCK);
  incident.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE);
  incident.set_confidence(87);
  incident.set_display_incident(true);
  (*incident.mutable_parameters())["filename"] = "r\xc3\xa9sum\xc3\xa9.pdf";
  auto* inline_dlp = incident.mutable_inline_dlp();
  inline_dlp->set_direction(pellis::DIRECTION_UP);
  inline_dlp->set_filename("");
  auto* snippet = inline_dlp->add_snippets();
  snippet->set_confidence(pellis::CONFIDENCE_LEVEL_HIGH);
  snippet->set_detection("4111-1111");
  (*incident.mutable_product_context())["policy"] = "p1";

  pellis::vantor::PortalAuthInfo auth;
  auth.set_user_id("alice@example.com");
  auth.set_access_token("abc");
  auth.set_features(3);
  auth.set_session_id(4000000000U);

  pellis::vantor::AnalyticsMeasurementSnapshot snapshot;
  snapshot.set_timestamp(-5);
  snapshot.mutable_cpu_usage_measurement()->set_level(pellis::vantor::USAGE_LEVEL_HIGH);
  snapshot.mutable_cpu_usage_measurement()->set_usage(97);
  snapshot.set_internet_connection_state(pellis::vantor::CONNECTION_STATE_CONNECTED);

  pellis::EndpointDlpIncident endpoint;
  endpoint.set_direction(pellis::DIRECTION_UNSPECIFIED);  // present at its default
  endpoint.mutable_peripheral()->set_name("USB");
  endpoint.set_policy_type(pellis::ENDPOINT_POLICY_TYPE_PERIPHERAL_CONTROL);

  const std::vector<std::pair<std::string, const google::protobuf::Message*>> messages = {
      {"pellis.Incident", &incident},
      {"pellis.vantor.PortalAuthInfo", &auth},
      {"pellis.vantor.AnalyticsMeasurementSnapshot", &snapshot},
      {"pellis.EndpointDlpIncident", &endpoint},
  };
  std::vector<Item> items;
  for (const auto& [type, message] : messages) items.push_back({type, message->SerializeAsString()});
  auto out = peer_decode(items);
  ASSERT_EQ(out.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].first);
    // The peer encodes back exactly our bytes (both write fields in number order)...
    EXPECT_EQ(out[i]["hex"], to_hex(items[i].bytes));
    // ...and its JSON mapping equals ours.
    auto ours = proto::message_to_json(*messages[i].second);
    ASSERT_TRUE(ours) << ours.error().chain();
    EXPECT_EQ(json::parse(*ours), out[i]["json"]);
  }
  EXPECT_EQ(out[3]["presence"]["direction"], true);
  EXPECT_EQ(out[3]["presence"]["filename"], false);
}

}  // namespace
