// The incident the end-to-end tests send as a plug-in: an endpoint DLP block of a USB device,
// which the default templates turn into a notice.
#pragma once

#include <string>

#include "pellis/incident.pb.h"

namespace test_support {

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

}  // namespace test_support
