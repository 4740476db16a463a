// Incidents the end-to-end tests send as plug-ins, which the default templates turn into notices.
#pragma once

#include <string>

#include "pellis/incident.pb.h"
#include "pellis/vantor/events.pb.h"

namespace test_support {

// An endpoint DLP block of a USB device.
inline pellis::Incident usb_block_incident(const std::string& id, const std::string& user) {
  pellis::Incident incident;
  incident.set_id(id);
  incident.set_user_id(user);
  incident.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  incident.set_action(pellis::ACTION_BLOCK);
  incident.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_PERIPHERAL_CONTROL);
  incident.mutable_timestamp()->set_seconds(1767225600);
  (*incident.mutable_parameters())["peripheral_type"] = "USB";
  (*incident.mutable_parameters())["peripheral_name"] = "SanDisk";
  (*incident.mutable_parameters())["action"] = "block";
  return incident;
}

// An experience-monitoring incident (a process using too much CPU): its notice goes to every
// desktop connection, so no credentials are needed to see it.
inline pellis::Incident high_cpu_incident(const std::string& id) {
  pellis::Incident incident;
  incident.set_id(id);
  incident.set_user_id("system");
  incident.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  incident.set_vantor_event_type(pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  incident.mutable_timestamp()->set_seconds(1767225600);
  (*incident.mutable_parameters())["process_name"] = "renderd";
  (*incident.mutable_parameters())["cpu_usage"] = "97";
  return incident;
}

}  // namespace test_support
