// Writes the seed corpus of the frame fuzzer: one valid frame of every message type, each
// holding a small message of that type, plus a few frames that the reader refuses.
//
// Usage: make_ipc_frame_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <google/protobuf/dynamic_message.h>

#include "pellis/incident.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "ui.pb.h"

namespace {

std::string frame(int type, const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out{static_cast<char>(length), static_cast<char>(length >> 8),
                  static_cast<char>(length >> 16), static_cast<char>(length >> 24),
                  static_cast<char>(type)};
  return out + payload;
}

// A message of every field filled with small values, found through reflection so that every
// payload type gets a non-trivial seed without naming its fields here.
std::string sample_payload(int type) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  static const std::vector<std::pair<int, std::string>> names = {
      {1, "pellis.Incident"},
      {2, "pellis.ExemptionStatusUpdate"},
      {3, "pellis.ConfigUpdateNotification"},
      {4, "pellis.vantor.PortalAuthInfo"},
      {5, "pellis.vantor.GetAnalyticsDataRequest"},
      {6, "pellis.vantor.GetAnalyticsDataResponse"},
      {7, "pellis.vantor.AnalyticsMeasurementSnapshot"},
      {8, "pellis.vantor.AnalyticsChartData"},
      {9, "pellis.vantor.RefreshAuthInfoRequest"},
      {21, "ui.AlertDisplayInfo"},
      {22, "ui.EventDisplayInfo"},
      {23, "ui.GetEventsRequest"},
      {24, "ui.GetEventsResponse"},
      {25, "ui.DeleteIncidentsRequest"},
      {26, "ui.DeleteIncidentsResponse"},
      {27, "ui.ExemptionRequest"},
      {28, "ui.ExemptionResponse"},
      {29, "ui.SetLocaleRequest"},
      {30, "ui.AgentFeatureInfo"},
  };
  for (const auto& [t, name] : names) {
    if (t != type) continue;
    const google::protobuf::Descriptor* d = pool->FindMessageTypeByName(name);
    if (d == nullptr) return {};
    google::protobuf::DynamicMessageFactory factory(pool);
    std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(d)->New());
    const google::protobuf::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* f = d->field(i);
      if (f->is_repeated() || f->containing_oneof() != nullptr) continue;
      using FD = google::protobuf::FieldDescriptor;
      switch (f->cpp_type()) {
        case FD::CPPTYPE_STRING: r->SetString(m.get(), f, "accessToken-abc"); break;
        case FD::CPPTYPE_INT32: r->SetInt32(m.get(), f, 7); break;
        case FD::CPPTYPE_INT64: r->SetInt64(m.get(), f, 1700000000); break;
        case FD::CPPTYPE_UINT32: r->SetUInt32(m.get(), f, 3); break;
        case FD::CPPTYPE_UINT64: r->SetUInt64(m.get(), f, 5); break;
        case FD::CPPTYPE_BOOL: r->SetBool(m.get(), f, true); break;
        case FD::CPPTYPE_DOUBLE: r->SetDouble(m.get(), f, 0.5); break;
        case FD::CPPTYPE_FLOAT: r->SetFloat(m.get(), f, 1.5f); break;
        case FD::CPPTYPE_ENUM:
          if (f->enum_type()->value_count() > 1) r->SetEnum(m.get(), f, f->enum_type()->value(1));
          break;
        default: break;
      }
    }
    return m->SerializeAsString();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // Touch one type of each generated file so that the linker keeps their descriptors.
  pellis::Incident incident;
  pellis::vantor::PortalAuthInfo auth;
  pellis::vantor::AnalyticsChartData chart;
  ui::AlertDisplayInfo alert;
  (void)incident, (void)auth, (void)chart, (void)alert;

  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  // The first byte picks the fuzzer's read size and reader; 0x3f: 64 bytes per read, no buffer.
  auto write = [&](const std::string& name, const std::string& bytes, char lead = '\x3f') {
    std::ofstream(folder / name, std::ios::binary) << lead << bytes;
  };
  for (int type = 0; type <= 30; ++type) {
    if (type > 9 && type < 21) continue;
    write("type-" + std::to_string(type), frame(type, sample_payload(type)));
  }
  const std::string two_frames = frame(29, sample_payload(29)) + frame(30, sample_payload(30));
  write("two-frames", two_frames);
  write("two-frames-buffer-8", two_frames, '\x7f');
  write("two-frames-buffer-default", two_frames, '\xff');
  write("zero-length", std::string(4, '\0'));
  write("too-large", std::string("\x01\x00\x40\x00\x01", 5));
  write("unknown-type", frame(15, ""));
  write("short-payload", frame(21, sample_payload(21)).substr(0, 8));
  return 0;
}
