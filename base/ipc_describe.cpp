#include "base/ipc_describe.h"

#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "proto/json.h"
#include "proto/pool.h"
#include "proto/wire_json.h"

namespace ipc_client {

namespace {

constexpr int kPortalAuthInfo = 4;

// The full schema name of each IPC type's payload.
std::optional<std::string_view> message_name(int type) {
  switch (type) {
    case 1: return "pellis.Incident";
    case 2: return "pellis.ExemptionStatusUpdate";
    case 3: return "pellis.ConfigUpdateNotification";
    case 4: return "pellis.vantor.PortalAuthInfo";
    case 5: return "pellis.vantor.GetAnalyticsDataRequest";
    case 6: return "pellis.vantor.GetAnalyticsDataResponse";
    case 7: return "pellis.vantor.AnalyticsMeasurementSnapshot";
    case 8: return "pellis.vantor.AnalyticsChartData";
    case 9: return "pellis.vantor.RefreshAuthInfoRequest";
    case 21: return "ui.AlertDisplayInfo";
    case 22: return "ui.EventDisplayInfo";
    case 23: return "ui.GetEventsRequest";
    case 24: return "ui.GetEventsResponse";
    case 25: return "ui.DeleteIncidentsRequest";
    case 26: return "ui.DeleteIncidentsResponse";
    case 27: return "ui.ExemptionRequest";
    case 28: return "ui.ExemptionResponse";
    case 29: return "ui.SetLocaleRequest";
    case 30: return "ui.AgentFeatureInfo";
    default: return std::nullopt;
  }
}

base::Result<std::string> render(std::string_view name, std::string_view payload) {
  const auto& pool = proto::shared_pool();
  const auto* descriptor = pool.FindMessageTypeByName(std::string(name));
  if (descriptor == nullptr) {
    return base::Error(fmt::format("Failed to find descriptor for {}", name));
  }
  return proto::detail::binary_to_json(descriptor, payload);
}

bool name_holds_token(const std::string& key) {
  return text::ascii_lower(key).find("token") != std::string::npos;
}

bool name_holds_token_view(std::string_view key) { return name_holds_token(std::string(key)); }

template <class Json>
void redact_in_place(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) redact_in_place(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (name_holds_token(it.key())) {
        if (it->is_string()) {
          *it = fmt::format("***({} chars)", it->template get_ref<const std::string&>().size());
        }
      } else {
        redact_in_place(*it);
      }
    }
  }
}

}  // namespace

std::string describe_ipc_message(int type, std::string_view payload) {
  const auto name = message_name(type);
  if (!name) return "<unknown message type>";

  if (type == kPortalAuthInfo) {
    // Masked straight from the wire where the message allows; otherwise through the JSON value.
    if (const auto* d = proto::shared_pool().FindMessageTypeByName(std::string(*name))) {
      std::string masked;
      switch (proto::detail::render_wire_json_masked(d, payload, masked, &name_holds_token_view)) {
        case proto::detail::WireRendering::Rendered: return masked;
        case proto::detail::WireRendering::CutShort:
          return "<decode failed: Failed to decode message to DynamicMessage>";
        case proto::detail::WireRendering::Declined: break;
      }
    }
  }

  auto text = render(*name, payload);
  if (!text) {
    // Too dear to decode is not a broken payload: it is left out of the log without trying.
    if (text.error().code() == base::Code::ResourceExhausted) {
      return fmt::format("<not rendered: {}>", text.error().message());
    }
    return fmt::format("<decode failed: {}>", text.error().message());
  }

  if (type == kPortalAuthInfo) {
    // The credentials carry bearer tokens: if the rendering cannot be masked it is not shown at
    // all, rather than falling back to the unmasked text.
    // Parsed keeping the member order, so the masked line reads like every other rendering.
    auto value = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return "<decode failed: Failed to mask token fields>";
    redact_in_place(value);
    try {
      return value.dump();
    } catch (const nlohmann::ordered_json::exception&) {
      return "<decode failed: Failed to mask token fields>";
    }
  }
  return std::move(text).value();
}

void redact_token_fields(nlohmann::json& value) { redact_in_place(value); }

}  // namespace ipc_client
