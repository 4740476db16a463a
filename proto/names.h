// How schema values appear in log texts: enumeration short names ("EnUs", "AutoGranted"),
// event type names, and one-line debug renderings of a few user-interface messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "pellis/incident.pb.h"
#include "ui.pb.h"

namespace proto {

// Short names: the value name without its prefix, in capitalised words run together.
// A number that names no value yields "Invalid".
std::string_view ipc_message_type_name(int value);
std::string_view locale_name(int value);
std::string_view exemption_status_name(int value);
std::string_view agent_feature_name(int value);

// The number and full value name of the incident's event type ("VANTOR_EVENT_TYPE_HIGH_CPU").
base::Result<std::pair<std::int32_t, std::string>> incident_event_type_name(
    const pellis::Incident& incident);

// `Name { field: value, ... }` with the fields in declaration order and strings quoted.
std::string debug_string(const ui::AlertDisplayInfo& message);
std::string debug_string(const ui::ExemptionRequest& message);
std::string debug_string(const ui::GetEventsRequest& message);
std::string debug_string(const ui::DeleteIncidentsRequest& message);

}  // namespace proto
