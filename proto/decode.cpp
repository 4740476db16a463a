/*
 * Parses schema messages from bytes and turns a failed parse into an error carrying the runtime's
 * own explanation. The runtime reports through a process-wide log handler, so `decode_into` lends
 * that handler a local string through a thread-local pointer while the parse runs. Lines logged by
 * other threads never reach that string.
 */
#include "proto/decode.h"

#include <climits>
#include <cstddef>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>

#include "logger/logger.h"

namespace proto {

namespace {

// The runtime's last complaint on this thread while a decode runs there.
thread_local std::string* t_decode_reason = nullptr;

void log_handler(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                 const std::string& message) {
  // A later complaint replaces an earlier one, so the error quotes the last.
  if (t_decode_reason != nullptr && level >= google::protobuf::LOGLEVEL_WARNING) {
    *t_decode_reason = message;
    while (!t_decode_reason->empty() && t_decode_reason->back() == ' ') t_decode_reason->pop_back();
  }
  logger::Level ours = logger::Level::Info;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = logger::Level::Info; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = logger::Level::Warn; break;
    default: ours = logger::Level::Error; break;
  }
  logger::write_library_log(ours, "protobuf", message);
}

}  // namespace

void install_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&log_handler); });
}

base::Status decode_into(std::string_view bytes, google::protobuf::Message& out) {
  install_log_handler();
  // ParseFromArray takes an int length: 2147483648 bytes would turn negative in the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return base::Error(base::Code::DataLoss,
                       fmt::format("{} could not be decoded: {} bytes is too long", out.GetTypeName(),
                                   bytes.size()));
  }
  std::string reason;
  t_decode_reason = &reason;
  out.Clear();
  const bool ok = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  // Must happen before `reason` dies, or a later warning on this thread would write through a
  // dangling pointer.
  t_decode_reason = nullptr;
  if (ok) return {};
  std::string text = fmt::format("{} could not be decoded", out.GetTypeName());
  if (!reason.empty()) text += ": " + reason;
  return base::Error(base::Code::DataLoss, std::move(text));
}

}  // namespace proto
