/*
 * Turns schema numbers and messages into text for the log. Enumeration names come from tables
 * indexed by the schema number, all read through one bounds-checked lookup that answers unknown
 * numbers with a fixed word. Event types instead go through the generated name functions after a
 * check against the accepted numbers, and an unknown one is an error. Debug texts are built by
 * walking a message's descriptor and reading its values by reflection, so a new scalar field shows
 * up without a change here.
 */
#include "proto/names.h"

#include <array>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pellis/dlp/events.pb.h"
#include "pellis/vantor/events.pb.h"

namespace proto {

namespace {

constexpr std::string_view kInvalid = "Invalid";

template <std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, int value) {
  // The sign is tested first because a negative number cast to size_t would become huge. An empty
  // entry marks a gap in the numbering and reads as unknown too: message type 15 lies inside its
  // table yet gives "Invalid". The views point at string literals, so callers may keep them.
  if (value < 0 || static_cast<std::size_t>(value) >= N || names[value].empty()) return kInvalid;
  return names[static_cast<std::size_t>(value)];
}

// Quotes a text the way our debug renderings show strings: backslash escapes for quotes,
// backslashes and control characters, everything else as it is.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(ch));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The renderings cover messages of plain scalar fields only.
std::string render_fields(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  std::string out = descriptor->name() + " {";
  // Walks the declared fields rather than those that are set, so an unset field is shown with its
  // default value.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    out += i == 0 ? " " : ", ";
    out += field->name();
    out += ": ";
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        append_quoted(out, reflection->GetString(message, field));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out += reflection->GetBool(message, field) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        out += std::to_string(reflection->GetInt32(message, field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out += std::to_string(reflection->GetInt64(message, field));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out += std::to_string(reflection->GetUInt32(message, field));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out += std::to_string(reflection->GetUInt64(message, field));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The number is printed, not the name, so a value the schema does not know still renders.
        out += std::to_string(reflection->GetEnumValue(message, field));
        break;
      default:
        out += "..";
        break;
    }
  }
  // The opening brace has no space after it, so a message without fields ends up as `Name {}`.
  out += descriptor->field_count() == 0 ? "}" : " }";
  return out;
}

}  // namespace

std::string_view ipc_message_type_name(int value) {
  // Position is the schema number, so the blanks must stay: ten names fill 0 to 9, eleven blanks
  // fill 10 to 20, and "AlertDisplayInfo" lands on 21.
  static constexpr std::array<std::string_view, 31> kNames = {
      "Unknown",
      "Incident",
      "ExemptionStatusUpdate",
      "ConfigUpdateNotification",
      "PortalAuthInfo",
      "GetAnalyticsDataRequest",
      "GetAnalyticsDataResponse",
      "AnalyticsMeasurementSnapshot",
      "AnalyticsChartData",
      "RefreshAuthInfoRequest",
      "", "", "", "", "", "", "", "", "", "", "",  // 10 to 20 are not message types
      "AlertDisplayInfo",
      "EventDisplayInfo",
      "GetEventsRequest",
      "GetEventsResponse",
      "DeleteIncidentsRequest",
      "DeleteIncidentsResponse",
      "ExemptionRequest",
      "ExemptionResponse",
      "SetLocaleRequest",
      "AgentFeatureInfo",
  };
  return lookup(kNames, value);
}

std::string_view locale_name(int value) {
  // Order carries the meaning here: "Es419" is found at 12, and inserting a name midway would
  // shift all those after it.
  static constexpr std::array<std::string_view, 19> kNames = {
      "Unspecified", "EnUs", "ZhCn", "ZhTw", "NlNl", "FrFr", "DeDe", "JaJp", "PtBr", "PtPt",
      "RuRu",        "EsEs", "Es419", "ItIt", "IdId", "KoKr", "TrTr", "ThTh", "ViVn",
  };
  return lookup(kNames, value);
}

std::string_view exemption_status_name(int value) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Unspecified", "Pending", "Approved", "Denied", "Expired", "AutoGranted",
  };
  return lookup(kNames, value);
}

std::string_view agent_feature_name(int value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unknown", "Vantor", "PellisV2"};
  return lookup(kNames, value);
}

base::Result<std::pair<std::int32_t, std::string>> incident_event_type_name(
    const pellis::Incident& incident) {
  switch (incident.event_type_case()) {
    case pellis::Incident::kDlpEventType: {
      const int value = incident.dlp_event_type();
      // Checked before the generated function is called, since that returns an empty name for an
      // undeclared number.
      if (value < 0 || value > 4) {
        return base::Error(fmt::format("Unknown DLP event type: {}", value));
      }
      return std::pair<std::int32_t, std::string>{
          value, pellis::dlp::DlpEventType_Name(static_cast<pellis::dlp::DlpEventType>(value))};
    }
    case pellis::Incident::kVantorEventType: {
      const int value = incident.vantor_event_type();
      switch (value) {
        // The accepted numbers have gaps, so they are listed instead of tested as a range: 1010
        // passes while 1011 is an error. A value added to the schema stays an error until it is
        // listed here.
        case 0: case 1000: case 1001: case 1010: case 1012: case 1013: case 1020:
          return std::pair<std::int32_t, std::string>{
              value, pellis::vantor::VantorEventType_Name(
                         static_cast<pellis::vantor::VantorEventType>(value))};
        default:
          return base::Error(fmt::format("Unknown VANTOR event type: {}", value));
      }
    }
    // Differs from an event type of 0, which is a set member of the oneof and gets its name above.
    case pellis::Incident::EVENT_TYPE_NOT_SET:
      break;
  }
  return base::Error("Incident missing event_type field");
}

std::string debug_string(const ui::AlertDisplayInfo& message) { return render_fields(message); }
std::string debug_string(const ui::ExemptionRequest& message) { return render_fields(message); }
std::string debug_string(const ui::GetEventsRequest& message) { return render_fields(message); }
std::string debug_string(const ui::DeleteIncidentsRequest& message) {
  return render_fields(message);
}

}  // namespace proto
