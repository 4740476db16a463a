// Frames of every type the service sends to the desktop program, and the page event each one
// must become, with its exact payload as a listening page receives it (English texts).
#pragma once

#include <string>
#include <vector>

#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "ui.pb.h"
#include "ui/backend/embedded_assets.h"

namespace ui_test {

// Builds a table that pairs service frames, each a message type with its serialized bytes, with
// the page event and JSON text expected from them. The messages are filled first and serialized
// into the rows at the end, so a change to a message must come before the return statement. Row
// order matters, because the listening test dispatches the rows in sequence and expects their
// events in that same sequence. The JSON is compared as text, so key order, spacing and number
// format count too.
struct EventCase {
  pellis::vantor::IpcMessageType type;
  std::string payload;
  std::string event;  // "" for none
  std::string json;   // "" when the test looks at the payload by itself
};

// The rows own their strings, so nothing in the result refers to the local messages once the
// function returns.
inline std::vector<EventCase> event_cases() {
  using namespace pellis::vantor;
  AnalyticsChartData sample;
  sample.set_timestamp(1734000000123);
  sample.set_cpu_usage(12);
  sample.set_memory_usage(34);
  sample.set_disk_usage(56);
  // Above the signed 32-bit maximum of 2147483647: read as a signed value it would come out as
  // -294967296, so the expected 4000000000 proves that it stays unsigned.
  sample.set_wifi_quality(4000000000u);
  sample.set_wifi_connected(true);
  // internet_connected is left unset on the sample, yet the page must still receive it as false.
  const std::string sample_json =
      R"({"timestamp":1734000000123,"cpu_usage":12,"memory_usage":34,"disk_usage":56,)"
      R"("wifi_quality":4000000000,"wifi_connected":true,"internet_connected":false})";
  GetAnalyticsDataResponse history;
  *history.add_items() = sample;
  // With only a timestamp set, this item shows that unset numbers and flags are written out as 0
  // and false, not left out.
  history.add_items()->set_timestamp(7);

  ui::AlertDisplayInfo alert;
  alert.set_incident_id("inc-1");
  alert.set_product_type(1);
  // Too large for 32 bits: cut down to them it would arrive as 705032704.
  alert.set_timestamp(5000000000);
  alert.set_company_name("Corvantis");
  alert.set_theme_color("#123456");
  // The "i18n::" prefix marks a key to look up, so the page must get "Your request has been
  // approved" instead of this text.
  alert.set_message_title("i18n::ui.exemption_approved_title");
  alert.set_message_body("i18n::ui.exemption_approved_message");
  alert.set_message_file("i18n::ui.ok_button");  // only title and body are translated
  alert.set_help_url("https://help.example/x");
  alert.set_popup_type(2);
  // A negative value, which must reach the page with its sign.
  alert.set_priority(-1);
  alert.set_exemption_allowed(true);
  alert.set_feedback_max_length(500);
  alert.set_auto_dismiss_seconds(8);
  alert.set_event_name("VANTOR_EVENT_TYPE_HIGH_MEMORY");
  // The alert names no icon, and its expected icon_path is the data URL of this built-in image.
  const std::string icon = *embedded_assets::embedded_asset_data_url("device_degradation.svg");
  // Copied after the other fields are set, so it differs from the first alert only in an unknown
  // title key and an icon path. Its row has no JSON, so the listening test checks just that the
  // event still arrives.
  ui::AlertDisplayInfo missing_title = alert;
  missing_title.set_message_title("i18n::ui.no_such_key");
  missing_title.set_icon_path("/nowhere/approved.png");

  ui::GetEventsResponse events;
  events.set_success(true);
  events.set_has_more(true);
  ui::EventDisplayInfo* e1 = events.add_events();
  e1->set_incident_id("a");
  e1->set_product_type(2);
  e1->set_event_type(7);
  e1->set_timestamp(5000000001);
  e1->set_message_title("plain");
  e1->set_message_body("i18n::statuses.resolved");
  e1->set_exemption_justification_max_length(250);
  e1->set_exemption_status(pellis::EXEMPTION_STATUS_APPROVED);
  // Must not reach the page: the expected text, "Exemption Approved", follows from the status
  // instead.
  e1->set_exemption_status_text("whatever the service sent");
  e1->set_exemption_expiry_timestamp(6000000000);
  // A status outside the named ones: the number 9 is passed on unchanged, while its text becomes
  // "Request Exemption".
  events.add_events()->set_exemption_status(static_cast<pellis::ExemptionStatus>(9));

  ui::DeleteIncidentsResponse deleted;
  deleted.set_success(true);
  ui::ExemptionResponse refused;
  refused.set_incident_id("inc-1");
  refused.set_exemption_status(pellis::EXEMPTION_STATUS_PENDING);
  // success stays unset and so false, and in that case the key is translated for the page.
  refused.set_error_message("i18n::errors.exemption_processing_failed");
  // Same content apart from success: with it true, the error key is expected back untranslated.
  ui::ExemptionResponse accepted = refused;
  accepted.set_success(true);
  ui::AgentFeatureInfo features;  // 0: stored, emitted, and the icon hidden

  // Twelve rows, ten of which yield an event; the truncated alert and the request type must yield
  // none. The empty analytics payload is valid, as zero bytes decode to a message without items,
  // hence "[]". The truncated payload is written as two adjacent literals because "a" and "b" are
  // hex digits and would otherwise be read as part of the \x05 escape.
  return {
      {IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, history.SerializeAsString(),
       "analytics-measurements-response",
       "[" + sample_json +
           R"(,{"timestamp":7,"cpu_usage":0,"memory_usage":0,"disk_usage":0,"wifi_quality":0,)"
           R"("wifi_connected":false,"internet_connected":false}])"},
      {IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, "", "analytics-measurements-response", "[]"},
      {IPC_MESSAGE_TYPE_ANALYTICS_CHART_DATA, sample.SerializeAsString(),
       "analytics-measurement-update", sample_json},
      {IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert.SerializeAsString(), "show-alert",
       R"({"incident_id":"inc-1","product_type":1,"exemption_update_notification":false,)"
       R"("timestamp":5000000000,"company_name":"Corvantis","logo_path":"","theme_color":"#123456",)"
       R"("message_title":"Your request has been approved",)"
       R"("message_body":"You may now complete your task","message_file":"i18n::ui.ok_button",)"
       R"("message_non_file":"","message_peripheral":"","help_url":"https://help.example/x",)"
       R"("icon_path":")" + icon + R"(","popup_type":2,"popup_placement":0,"priority":-1,)"
       R"("exemption_allowed":true,"feedback_allowed":false,"feedback_max_length":500,)"
       R"("auto_dismiss_enabled":false,"auto_dismiss_seconds":8,)"
       R"("event_name":"VANTOR_EVENT_TYPE_HIGH_MEMORY"})"},
      {IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, missing_title.SerializeAsString(), "show-alert", ""},
      {IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, "\x0a\x05" "ab", "", ""},  // truncated: not decodable
      {IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, "", "", ""},              // not for the desktop
      {IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, events.SerializeAsString(), "events-response",
       R"({"success":true,"has_more":true,"events":[{"incident_id":"a","product_type":2,)"
       R"("event_type":7,"timestamp":5000000001,"message_title":"plain","message_body":"Resolved",)"
       R"("exemption_justification":"","exemption_justification_max_length":250,)"
       R"("exemption_allowed":false,"exemption_status":2,"exemption_status_text":"Exemption Approved",)"
       R"("exemption_expiry_timestamp":6000000000},{"incident_id":"","product_type":0,"event_type":0,)"
       R"("timestamp":0,"message_title":"","message_body":"","exemption_justification":"",)"
       R"("exemption_justification_max_length":0,"exemption_allowed":false,"exemption_status":9,)"
       R"("exemption_status_text":"Request Exemption","exemption_expiry_timestamp":0}],)"
       R"("error":"","incremental":false})"},
      {IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, deleted.SerializeAsString(),
       "delete-incidents-response", R"({"success":true})"},
      {IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, refused.SerializeAsString(), "exemption-response",
       R"({"success":false,"incident_id":"inc-1","exemption_status":1,)"
       R"("exemption_status_text":"Exemption Request Submitted","error_message":)"
       R"("Your exemption request could not be processed. Please try again later."})"},
      {IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, accepted.SerializeAsString(), "exemption-response",
       R"({"success":true,"incident_id":"inc-1","exemption_status":1,)"
       R"("exemption_status_text":"Exemption Request Submitted",)"
       R"("error_message":"i18n::errors.exemption_processing_failed"})"},
      {IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, features.SerializeAsString(), "agent-feature-info",
       R"({"features":0})"},
  };

}

}  // namespace ui_test
