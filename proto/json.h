// Typed messages to and from JSON through the embedded schema (debug logs, default templates).
//
// Output is compact, with lower camel case field names, enumeration values by name, 64-bit
// integers as quoted numbers and default values left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "proto/decode.h"

namespace proto {

namespace detail {

// Finds a message by short name in "pellis", then "pellis.vantor", then "ui"; the first match
// wins, so a name in two packages (ExemptionRequest) resolves to the pellis one.
base::Result<const google::protobuf::Descriptor*> find_descriptor(std::string_view short_name);

// Reads `value` into a message of the named type (members naming no field are ignored) and
// returns its binary encoding.
base::Result<std::string> json_to_binary(std::string_view short_name,
                                         const nlohmann::json& value);

// Leaves one entry per key in every map of `message` (nested ones too), where the key first
// appeared, holding the last value given for it: what a parsed map holds, in the order of the
// wire. A dynamic message keeps every entry as read.
void keep_last_map_values(google::protobuf::Message& message);

// The most fields a payload may hold for `binary_to_json` to parse it when the rendering from
// the wire bytes declines it: the parse and the library's printer cost a few microseconds and
// up to a few hundred bytes per field, so a frame of 4 MiB of tiny fields would take seconds and
// hundreds of megabytes. At the limit the dearest shape (empty list elements) costs about 0.1 s
// and 10 MB, no more than the direct rendering of the largest ordinary frame; an ordinary
// message holds far fewer fields.
inline constexpr std::size_t kMaxParsedFields = 100000;

// Decodes `bytes` as a message of `descriptor` and renders it as one line of JSON. A payload
// that the direct rendering declines and that holds more than `kMaxParsedFields` fields is not
// parsed: the error then has the code ResourceExhausted and the text
// "more than {} fields to decode".
base::Result<std::string> binary_to_json(const google::protobuf::Descriptor* descriptor,
                                         std::string_view bytes);

}  // namespace detail

// The message as one line of JSON.
base::Result<std::string> message_to_json(const google::protobuf::Message& message);

// A typed message from a JSON value; members that name no field are ignored.
template <class M>
base::Result<M> message_from_json(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(std::string binary, detail::json_to_binary(M::descriptor()->name(), value));
  return decode<M>(binary).context("Failed to decode DynamicMessage to target type");
}

}  // namespace proto
