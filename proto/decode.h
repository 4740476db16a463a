// Decoding of schema messages from their binary form, with an error that names the message.
//
// The protobuf runtime reports why a parse failed (for example "String field
// 'pellis.Incident.product_context' contains invalid UTF-8 data ...") only through its log; the
// log handler installed here routes those lines into the project's log and hands the text of a
// failure that happened during `decode` to its error.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace proto {

// Parses `bytes` into `out` (cleared first). Error (code DataLoss): "{full message name} could
// not be decoded", followed by ": {the runtime's reason}" when the runtime gave one.
base::Status decode_into(std::string_view bytes, google::protobuf::Message& out);

template <class M>
base::Result<M> decode(std::string_view bytes) {
  M message;
  TRY(decode_into(bytes, message));
  return message;
}

// Routes the protobuf runtime's log lines to the project's log (target "protobuf") instead of
// standard error. Idempotent; `decode_into` installs it on first use as well.
void install_log_handler();

}  // namespace proto
