// The values the storage keeps: a stored incident, an event template, a brand profile, and the
// default template set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pellis/exemption.pb.h"

namespace db {

// One stored incident: one row of `events`.
struct EventDetails {
  std::string incident_id;
  std::string user_id;
  std::string device_id;
  std::int32_t product_type = 0;
  std::int32_t event_type = 0;
  std::string event_name;
  std::string template_id;
  std::int64_t timestamp = 0;
  std::int32_t action = 0;
  std::int32_t confidence = 0;
  std::map<std::string, std::string> parameters;
  std::map<std::string, std::string> product_context;
  pellis::ExemptionStatus exemption_status = pellis::EXEMPTION_STATUS_UNSPECIFIED;
  std::string exemption_justification;
  std::optional<std::int64_t> exemption_expiry_timestamp;

  friend bool operator==(const EventDetails&, const EventDetails&) = default;
};

// One event template: a row of `event_templates` or one of the default set.
struct EventTemplate {
  std::string template_id;
  std::string brand_profile_id;
  std::int32_t product_type = 0;
  std::string event_type;  // the event type's name, e.g. "VANTOR_EVENT_TYPE_HIGH_CPU"
  bool enabled = true;
  std::int64_t version = 0;
  std::string event_config_data;  // one pellis::EventConfig, binary encoded

  friend bool operator==(const EventTemplate&, const EventTemplate&) = default;
};

// What a notice shows of a brand.
struct BrandProfileInfo {
  std::string company_name;
  std::string logo_path;  // a file name inside the Assets folder
  std::string theme_color;

  friend bool operator==(const BrandProfileInfo&, const BrandProfileInfo&) = default;
};

// Default templates by event type name.
using TemplateMap = std::map<std::string, EventTemplate, std::less<>>;

}  // namespace db
