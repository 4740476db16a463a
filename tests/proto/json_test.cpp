// The embedded descriptor set, the JSON functions and the names used in log texts.
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pellis/assets.pb.h"
#include "pellis/config.pb.h"
#include "pellis/dlp/events.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/notification.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/options/options.pb.h"
#include "pellis/template.pb.h"
#include "pellis/vantor/events.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "router/wire_protocol_v4.pb.h"
#include "proto/json.h"
#include "proto/names.h"
#include "proto/pool.h"
#include "ui.pb.h"

namespace {

using nlohmann::json;

// The schema files expected in the embedded set, compared as a whole list. Position counts, so
// adding, removing or moving a file in the set means the same change here.
const std::vector<std::string> kFileOrder = {
    "google/protobuf/timestamp.proto", "pellis/assets.proto",
    "pellis/types.proto",              "google/protobuf/descriptor.proto",
    "pellis/options/options.proto",    "pellis/dlp/events.proto",
    "pellis/vantor/events.proto",      "pellis/template.proto",
    "pellis/config.proto",             "pellis/exemption.proto",
    "pellis/incident.proto",           "pellis/notification.proto",
    "pellis/vantor/auth.proto",        "pellis/vantor/analytics.proto",
    "pellis/vantor/ipc_msgs.proto",    "ui.proto",
    "router/wire_protocol_v4.proto",
};

// Parses the embedded bytes anew on each call and returns an independent copy that the caller may
// change. A parse failure is recorded with EXPECT, because ASSERT cannot be used in a function
// that returns a value; the caller then carries on with whatever was read.
google::protobuf::FileDescriptorSet embedded_set() {
  google::protobuf::FileDescriptorSet set;
  const auto bytes = proto::descriptor_set_bytes();
  EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return set;
}

TEST(DescriptorSet, HoldsTheSchemaFilesInOrderWithSourceInfo) {
  const auto set = embedded_set();
  std::vector<std::string> names;
  for (const auto& file : set.file()) names.push_back(file.name());
  EXPECT_EQ(names, kFileOrder);
  for (const auto& file : set.file()) {
    // The source info holds the positions and comments from the schema files. It is present only
    // if the set was generated with it, so a changed build option would show up here.
    EXPECT_GT(file.source_code_info().location_size(), 0) << file.name();
  }
}

TEST(DescriptorSet, DescribesExactlyTheCompiledMessageCode) {
  // Reference one type of every file so that the linker keeps all of them.
  for (const auto* d : {pellis::AssetsResponse::descriptor(), pellis::ConfigResponse::descriptor(),
                        pellis::Incident::descriptor(), pellis::IncidentNotification::descriptor(),
                        pellis::ExemptionStatusUpdate::descriptor(),
                        pellis::vantor::PortalAuthInfo::descriptor(),
                        pellis::vantor::AnalyticsChartData::descriptor(),
                        ui::AlertDisplayInfo::descriptor(), TrevaneRouter::V4::descriptor(),
                        pellis::options::EventMeta::descriptor()}) {
    // The pointers are hardly in doubt. The loop matters for its references, which keep the
    // generated code linked in and registered in the generated pool that is searched below.
    ASSERT_NE(d, nullptr);
  }
  EXPECT_NE(pellis::Locale_descriptor(), nullptr);
  EXPECT_NE(pellis::vantor::IpcMessageType_descriptor(), nullptr);
  // The embedded set and the generated code come from the same files: every file of the set,
  // without its source comments, equals the generated code's own descriptor of it.
  const auto set = embedded_set();
  for (const auto& embedded : set.file()) {
    // The generated pool knows only files whose code is linked into this program. A null result
    // therefore points to a file missing from the build, or one without a reference above.
    const auto* compiled =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(embedded.name());
    ASSERT_NE(compiled, nullptr) << embedded.name();
    google::protobuf::FileDescriptorProto from_code;
    compiled->CopyTo(&from_code);
    // CopyTo leaves out the JSON names, while the embedded set carries them. Without this second
    // copy the two byte strings would differ for any file with fields.
    compiled->CopyJsonNameTo(&from_code);
    // Works on a copy, since the source info has to be removed before comparing and the generated
    // descriptors have none.
    google::protobuf::FileDescriptorProto from_set = embedded;
    from_set.clear_source_code_info();
    // Comparing serialised bytes covers names, numbers, types and options at once, with no need to
    // list them. A failure usually means the embedded set and the generated code were built from
    // different states of the schema.
    EXPECT_EQ(from_set.SerializeAsString(), from_code.SerializeAsString()) << embedded.name();
  }
}

TEST(DescriptorSet, PoolsFindEveryIpcMessage) {
  // descriptor_pool() hands out a pool of its own, while shared_pool() must return the same object
  // on each call. The names are then looked up in both, so the two ways of building a pool cannot
  // drift apart.
  auto fresh = proto::descriptor_pool();
  EXPECT_NE(fresh.get(), &proto::shared_pool());
  EXPECT_EQ(&proto::shared_pool(), &proto::shared_pool());
  for (const char* name :
       {"pellis.Incident", "pellis.ExemptionStatusUpdate", "pellis.ConfigUpdateNotification",
        "pellis.vantor.PortalAuthInfo", "pellis.vantor.GetAnalyticsDataRequest",
        "pellis.vantor.GetAnalyticsDataResponse", "pellis.vantor.AnalyticsMeasurementSnapshot",
        "pellis.vantor.AnalyticsChartData", "pellis.vantor.RefreshAuthInfoRequest",
        "ui.AlertDisplayInfo", "ui.EventDisplayInfo", "ui.GetEventsRequest",
        "ui.GetEventsResponse", "ui.DeleteIncidentsRequest", "ui.DeleteIncidentsResponse",
        "ui.ExemptionRequest", "ui.ExemptionResponse", "ui.SetLocaleRequest",
        "ui.AgentFeatureInfo", "TrevaneRouter.V4.Message"}) {
    EXPECT_NE(fresh->FindMessageTypeByName(name), nullptr) << name;
    EXPECT_NE(proto::shared_pool().FindMessageTypeByName(name), nullptr) << name;
  }
}

TEST(Schema, EveryNonZeroEventTypeCarriesEventMeta) {
  for (const auto* e : {pellis::dlp::DlpEventType_descriptor(),
                        pellis::vantor::VantorEventType_descriptor()}) {
    // The first value is the zero, "unspecified" one and must carry no metadata. That is why the
    // loop below starts at index 1.
    EXPECT_EQ(e->value(0)->number(), 0);
    EXPECT_FALSE(e->value(0)->options().HasExtension(pellis::options::event_meta));
    for (int i = 1; i < e->value_count(); ++i) {
      const auto& meta = e->value(i)->options().GetExtension(pellis::options::event_meta);
      EXPECT_FALSE(meta.display_name().empty()) << e->value(i)->name();
      EXPECT_FALSE(meta.category().empty()) << e->value(i)->name();
      EXPECT_FALSE(meta.default_title().empty()) << e->value(i)->name();
      EXPECT_FALSE(meta.default_message().empty()) << e->value(i)->name();
    }
  }
  // Seven values including zero, so six real event types. Adding one to the schema means raising
  // this number.
  EXPECT_EQ(pellis::vantor::VantorEventType_descriptor()->value_count(), 7);
  int exemption_applicable = 0;
  const auto* dlp = pellis::dlp::DlpEventType_descriptor();
  for (int i = 1; i < dlp->value_count(); ++i) {
    const auto& meta = dlp->value(i)->options().GetExtension(pellis::options::event_meta);
    EXPECT_GT(meta.supported_parameters_size(), 0);
    // Adds one for each DLP event type that allows exemptions. The total must be exactly 2, so
    // changing that flag in the schema also has to be done here on purpose.
    exemption_applicable += meta.exemption_applicable() ? 1 : 0;
  }
  EXPECT_EQ(exemption_applicable, 2);
}

TEST(MessageToJson, UsesTheJsonOutputOptions) {
  pellis::AssetsResponse assets;
  // Bytes fields are written in base64: 0x01 0x02 becomes "AQI=". The version is a 64-bit integer
  // and is therefore quoted.
  assets.set_assets_data(std::string("\x01\x02", 2));
  assets.set_assets_version(7);
  auto text = proto::message_to_json(assets);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, R"({"assetsData":"AQI=","assetsVersion":"7"})");

  pellis::EventConfig config;
  config.set_event_config_id("cfg");
  config.set_vantor_event(pellis::vantor::VANTOR_EVENT_TYPE_WIFI_DISCONNECTED);
  config.set_popup_type(pellis::POPUP_TYPE_TOAST);
  config.set_enabled(false);  // a default: left out
  // Setting the seconds to 0 still makes the created_at message present, so it is written as the
  // start of 1970. A plain field such as enabled has no such presence and disappears at its
  // default.
  config.mutable_created_at()->set_seconds(0);
  config.mutable_message_content()->set_icon_mime_type(pellis::IMAGE_MIME_TYPE_PNG);
  config.mutable_message_content()->add_localizations()->set_locale(pellis::LOCALE_ES_419);
  text = proto::message_to_json(config);
  ASSERT_TRUE(text) << text.error().chain();
  // Compared as parsed JSON, so the order of members is left open here. The white space checks
  // that follow need the raw text.
  EXPECT_EQ(json::parse(*text), json::parse(R"({
    "eventConfigId": "cfg", "vantorEvent": "VANTOR_EVENT_TYPE_WIFI_DISCONNECTED",
    "popupType": "POPUP_TYPE_TOAST", "createdAt": "1970-01-01T00:00:00Z",
    "messageContent": {"iconMimeType": "IMAGE_MIME_TYPE_PNG",
                       "localizations": [{"locale": "LOCALE_ES_419"}]}})"));
  // None of the values set above contains a space or a newline, so finding one would mean the
  // output is no longer compact.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_EQ(text->find('\n'), std::string::npos);

  pellis::ConfigResponse config_response;
  // The largest unsigned 64-bit value, 2^64 - 1. As a JSON number it would lose digits in readers
  // that use doubles, which are exact only up to 2^53; as a string it survives whole.
  config_response.set_pellis_config_version(18446744073709551615ULL);
  text = proto::message_to_json(config_response);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"pellisConfigVersion":"18446744073709551615"})");
}

// Descriptors are looked up by the message's short name, and ExemptionRequest exists in both
// pellis and ui. These checks fix that the pellis one wins, even when the caller passes the ui
// type.
TEST(MessageToJson, SharedShortNamesResolveToPellis) {
  pellis::ExemptionRequest request;
  request.set_request_id("req");
  request.set_exemption_requested(true);
  (*request.mutable_product_context())["rule"] = "r1";
  auto text = proto::message_to_json(request);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(json::parse(*text),
            json::parse(R"({"requestId":"req","exemptionRequested":true,"productContext":{"rule":"r1"}})"));

  // The ui message of the same short name is read through the pellis descriptor: its field 3
  // (justification) shows up under pellis field 3's name.
  ui::ExemptionRequest ui_request;
  ui_request.set_justification("Need it");
  text = proto::message_to_json(ui_request);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, R"({"tsgId":"Need it"})");

  // The same happens in the other direction. "requestId" is a pellis name, and its value lands in
  // incident_id because the wire format carries field numbers, not names.
  auto from = proto::message_from_json<ui::ExemptionRequest>(json{{"requestId", "abc"}});
  ASSERT_TRUE(from) << from.error().chain();
  EXPECT_EQ(from->incident_id(), "abc");
}

TEST(MessageToJson, MessagesOutsideTheThreePackagesAreNotFound) {
  // Signature is nested inside V4, and the error names only its last part, which is the name used
  // for the lookup.
  TrevaneRouter::V4_Signature signature;
  auto text = proto::message_to_json(signature);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Failed to find descriptor for Signature");

  // EventMeta's schema file is in the embedded set, so being in the set is not enough: the lookup
  // covers certain packages only.
  auto meta = proto::message_from_json<pellis::options::EventMeta>(json::object());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "Failed to find descriptor for EventMeta");
}

TEST(MessageFromJson, ReadsEventConfigIgnoringUnknownMembers) {
  // Mixes the accepted spellings: most members use the JSON form, while exemption_config and
  // grant_mode use the schema form. Unknown members appear both at the top level and inside
  // messageContent, since both must be skipped.
  const auto value = json::parse(R"({
    "eventConfigId": "c1", "vantorEvent": "VANTOR_EVENT_TYPE_HIGH_CPU", "enabled": true,
    "popupPlacement": "POPUP_PLACEMENT_TOP_RIGHT", "somethingElse": {"x": [1, 2]},
    "messageContent": {"title": "CPU", "localizations": [{"locale": "LOCALE_FR_FR", "title": "UC"}],
                       "iconMimeType": "IMAGE_MIME_TYPE_SVG", "unknownToo": 1},
    "autoDismissConfig": {"enabled": true, "dismissAfterSeconds": 15},
    "exemption_config": {"grant_mode": "EXEMPTION_GRANT_MODE_AUTO", "grantDurationDays": 3}})");
  auto config = proto::message_from_json<pellis::EventConfig>(value);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->event_config_id(), "c1");
  // Reading "vantorEvent" must also select that member of the oneof, not just store a number.
  EXPECT_EQ(config->event_type_enum_case(), pellis::EventConfig::kVantorEvent);
  EXPECT_EQ(config->vantor_event(), pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  EXPECT_TRUE(config->enabled());
  EXPECT_EQ(config->popup_placement(), pellis::POPUP_PLACEMENT_TOP_RIGHT);
  EXPECT_EQ(config->message_content().localizations(0).locale(), pellis::LOCALE_FR_FR);
  EXPECT_EQ(config->message_content().icon_mime_type(), pellis::IMAGE_MIME_TYPE_SVG);
  EXPECT_EQ(config->auto_dismiss_config().dismiss_after_seconds(), 15);
  EXPECT_EQ(config->exemption_config().grant_mode(), pellis::EXEMPTION_GRANT_MODE_AUTO);
  EXPECT_EQ(config->exemption_config().grant_duration_days(), 3);

  // Round trip through both functions.
  auto text = proto::message_to_json(*config);
  ASSERT_TRUE(text);
  auto again = proto::message_from_json<pellis::EventConfig>(json::parse(*text));
  ASSERT_TRUE(again);
  // Comparing the bytes also covers fields not checked one by one above, such as the titles.
  EXPECT_EQ(again->SerializeAsString(), config->SerializeAsString());
}

TEST(MessageFromJson, UnknownEnumerationNamesAreIgnoredLikeUnknownMembers) {
  auto config = proto::message_from_json<pellis::EventConfig>(
      json::parse(R"({"eventConfigId": "c", "popupType": "POPUP_TYPE_SIDEBAR"})"));
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->event_config_id(), "c");
  // The unknown name leaves the field at its default instead of failing the whole message, and the
  // event config id beside it is still read.
  EXPECT_EQ(config->popup_type(), pellis::POPUP_TYPE_UNSPECIFIED);
}

TEST(MessageFromJson, RejectsValuesOfTheWrongShape) {
  // Four ways to be wrong: a word in a field that does not take one, a list where a message
  // belongs, a list at the root, and a string that is not valid UTF-8.
  const std::vector<json> bad = {
      json::parse(R"({"priority": "high"})"),
      json::parse(R"({"messageContent": [1]})"),
      json::parse(R"([1, 2])"),
      json(std::string("\xff\xfe")),
  };
  for (const auto& value : bad) {
    auto config = proto::message_from_json<pellis::EventConfig>(value);
    // The last value is not valid UTF-8, and a plain dump() would throw on it. The replace handler
    // lets the failure text be printed.
    ASSERT_FALSE(config) << value.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(config.error().message(), "Failed to deserialize JSON to DynamicMessage");
    // The fixed message comes first, and at least one more must follow it.
    EXPECT_GT(config.error().messages().size(), 1U);  // the parser's reason is kept as the cause
  }
}

TEST(Names, ShortNamesOfEnumerations) {
  EXPECT_EQ(proto::ipc_message_type_name(0), "Unknown");
  EXPECT_EQ(proto::ipc_message_type_name(4), "PortalAuthInfo");
  EXPECT_EQ(proto::ipc_message_type_name(9), "RefreshAuthInfoRequest");
  EXPECT_EQ(proto::ipc_message_type_name(22), "EventDisplayInfo");
  EXPECT_EQ(proto::ipc_message_type_name(30), "AgentFeatureInfo");
  EXPECT_EQ(proto::locale_name(1), "EnUs");
  EXPECT_EQ(proto::locale_name(12), "Es419");
  EXPECT_EQ(proto::locale_name(18), "ViVn");
  EXPECT_EQ(proto::exemption_status_name(5), "AutoGranted");
  EXPECT_EQ(proto::agent_feature_name(2), "PellisV2");
  // 10 and 20 border the gap between the two ranges of types, 31 is one past the last, and -1 and
  // 255 lie well outside. They must give "Invalid", while 0 is a real value named "Unknown".
  for (int invalid : {-1, 10, 20, 31, 255}) EXPECT_EQ(proto::ipc_message_type_name(invalid), "Invalid");
  EXPECT_EQ(proto::locale_name(19), "Invalid");
  EXPECT_EQ(proto::exemption_status_name(6), "Invalid");
  EXPECT_EQ(proto::agent_feature_name(3), "Invalid");

  // Every short name is the schema's value name without its prefix, in capitalised words.
  auto camel = [](const std::string& value_name, const std::string& prefix) {
    std::string out;
    bool upper = true;
    // The prefix is cut off by its length alone, without checking that it is there.
    // "LOCALE_ES_419" leaves "ES_419": E stays, S becomes s, the underscore is dropped and marks
    // the next character as a word start, and 419 passes unchanged, giving "Es419".
    for (char c : value_name.substr(prefix.size())) {
      if (c == '_') { upper = true; continue; }
      out += upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper = false;
    }
    return out;
  };
  // The loops walk the schema, so a value added there without a short name in the code fails. The
  // index i is only a position; the number is read from the descriptor because the values have
  // gaps.
  const auto* ipc = pellis::vantor::IpcMessageType_descriptor();
  for (int i = 0; i < ipc->value_count(); ++i) {
    EXPECT_EQ(proto::ipc_message_type_name(ipc->value(i)->number()),
              camel(ipc->value(i)->name(), "IPC_MESSAGE_TYPE_"));
  }
  const auto* locale = pellis::Locale_descriptor();
  for (int i = 0; i < locale->value_count(); ++i) {
    EXPECT_EQ(proto::locale_name(locale->value(i)->number()), camel(locale->value(i)->name(), "LOCALE_"));
  }
  const auto* status = pellis::ExemptionStatus_descriptor();
  for (int i = 0; i < status->value_count(); ++i) {
    EXPECT_EQ(proto::exemption_status_name(status->value(i)->number()),
              camel(status->value(i)->name(), "EXEMPTION_STATUS_"));
  }
}

TEST(Names, IncidentEventTypeName) {
  struct Case {
    // -100 stands for "not set" because 0 is a valid event type and -3 is itself tested as an
    // unknown number.
    int dlp = -100;     // -100: not set
    int vantor = -100;  // -100: not set
    std::string expected;  // "name" or "!error text"
    int number = 0;
  };
  // Each number is checked against the enumeration of the field that holds it: 4 is a known DLP
  // type but an unknown VANTOR type. 1011 falls in a gap between known VANTOR values.
  const std::vector<Case> cases = {
      {-100, -100, "!Incident missing event_type field"},
      {0, -100, "DLP_EVENT_TYPE_UNSPECIFIED", 0},
      {1, -100, "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE", 1},
      {4, -100, "DLP_EVENT_TYPE_PERIPHERAL_CONTROL", 4},
      {5, -100, "!Unknown DLP event type: 5"},
      {-3, -100, "!Unknown DLP event type: -3"},
      {-100, 0, "VANTOR_EVENT_TYPE_UNSPECIFIED", 0},
      {-100, 1000, "VANTOR_EVENT_TYPE_HIGH_CPU", 1000},
      {-100, 1013, "VANTOR_EVENT_TYPE_WIFI_SIGNAL_DEGRADATION_SSID_CHANGE", 1013},
      {-100, 1020, "VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED", 1020},
      {-100, 1011, "!Unknown VANTOR event type: 1011"},
      {-100, 4, "!Unknown VANTOR event type: 4"},
  };
  for (const auto& c : cases) {
    pellis::Incident incident;
    // The cast lets numbers without a name into the field, which is how the unknown types in the
    // table are produced.
    if (c.dlp != -100) incident.set_dlp_event_type(static_cast<pellis::dlp::DlpEventType>(c.dlp));
    if (c.vantor != -100) {
      incident.set_vantor_event_type(static_cast<pellis::vantor::VantorEventType>(c.vantor));
    }
    auto result = proto::incident_event_type_name(incident);
    // A leading "!" marks an expected error, and substr(1) drops it before comparing. The number
    // is checked only for successful results.
    if (c.expected.front() == '!') {
      ASSERT_FALSE(result) << c.expected;
      EXPECT_EQ(result.error().message(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(result) << c.expected << ": " << result.error().message();
      EXPECT_EQ(result->first, c.number);
      EXPECT_EQ(result->second, c.expected);
    }
  }
}

TEST(Names, DebugStrings) {
  ui::ExemptionRequest request;
  request.set_incident_id("inc-1");
  request.set_product_type(2);
  // Holds real quotes and a real newline. The expected text is a raw string, so its \" and \n are
  // two characters each, which keeps the output on one line.
  request.set_justification("Client \"deadline\"\nneeded");
  EXPECT_EQ(proto::debug_string(request),
            R"(ExemptionRequest { incident_id: "inc-1", product_type: 2, justification: "Client \"deadline\"\nneeded" })");

  ui::GetEventsRequest events;
  // Only the maximum is set, yet min_timestamp: 0 is expected too. Unlike the JSON text, the debug
  // string also prints fields at their default, under their schema names.
  events.set_max_timestamp(1700000000);
  EXPECT_EQ(proto::debug_string(events),
            "GetEventsRequest { min_timestamp: 0, max_timestamp: 1700000000 }");

  ui::DeleteIncidentsRequest del;
  del.set_delete_all(true);
  EXPECT_EQ(proto::debug_string(del), R"(DeleteIncidentsRequest { incident_id: "", delete_all: true })");

  ui::AlertDisplayInfo alert;
  alert.set_incident_id("i");
  // A negative value checks that the timestamp is printed as signed.
  alert.set_timestamp(-1);
  alert.set_priority(3);
  alert.set_event_name("VANTOR_EVENT_TYPE_HIGH_CPU");
  // Lists every expected field in order, with 0, false or "" for those not set. A field added to
  // the debug output has to be added here at the same place.
  EXPECT_EQ(proto::debug_string(alert),
            "AlertDisplayInfo { incident_id: \"i\", product_type: 0, exemption_update_notification: "
            "false, timestamp: -1, company_name: \"\", logo_path: \"\", theme_color: \"\", "
            "message_title: \"\", message_body: \"\", message_file: \"\", message_non_file: \"\", "
            "message_peripheral: \"\", help_url: \"\", icon_path: \"\", popup_type: 0, "
            "popup_placement: 0, priority: 3, exemption_allowed: false, feedback_allowed: false, "
            "feedback_max_length: 0, auto_dismiss_enabled: false, auto_dismiss_seconds: 0, "
            "event_name: \"VANTOR_EVENT_TYPE_HIGH_CPU\" }");
}

}  // namespace
