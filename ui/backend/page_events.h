// Payloads of the events that carry the service's answers and notices to the pages.
//
// A payload is the message itself as a JSON object: the schema's field names (snake case) as
// keys, every field present (defaults included) in declaration order, 32- and 64-bit integers
// and enumerations as JSON numbers, nested messages as objects and repeated fields as arrays.
// protobuf's own JSON printer does not fit: it renames fields, quotes 64-bit numbers, names
// enumeration values and leaves defaults out.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace page_events {

// Event names.
inline constexpr std::string_view SHOW_ALERT = "show-alert";
inline constexpr std::string_view EVENTS_RESPONSE = "events-response";
inline constexpr std::string_view DELETE_INCIDENTS_RESPONSE = "delete-incidents-response";
inline constexpr std::string_view EXEMPTION_RESPONSE = "exemption-response";
inline constexpr std::string_view AGENT_FEATURE_INFO = "agent-feature-info";
inline constexpr std::string_view ANALYTICS_MEASUREMENTS_RESPONSE = "analytics-measurements-response";
inline constexpr std::string_view ANALYTICS_MEASUREMENT_UPDATE = "analytics-measurement-update";

// The message as a page payload (see above). Keys keep their insertion order.
nlohmann::ordered_json payload(const google::protobuf::Message& message);

// A repeated message field of `message` (by name) as a JSON array of payloads; an empty array
// when the field is empty or there is no such repeated message field.
nlohmann::ordered_json repeated_payload(const google::protobuf::Message& message,
                                        std::string_view field_name);

}  // namespace page_events
