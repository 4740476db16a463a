// Renders a received IPC frame as one line of JSON for the debug log.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipc_client {

// The payload of an IPC frame of `type` as compact JSON, or a bracketed placeholder:
// "<unknown message type>" for type 0 (and numbers that name no message), "<decode failed: {}>"
// when the payload cannot be rendered, "<not rendered: {}>" when it holds too many fields to be
// worth decoding (see proto::detail::kMaxParsedFields). Token values of the credentials message
// are masked.
// Never fails.
std::string describe_ipc_message(int type, std::string_view payload);

// Masks, in place and at any depth, every string value whose member name contains "token" (in
// any case) as "***({} chars)" with its length in bytes. A non-string value under such a name
// is left as it is and not searched.
void redact_token_fields(nlohmann::json& value);

}  // namespace ipc_client
