#include "proto/json.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "proto/pool.h"
#include "proto/wire_json.h"

namespace proto {

namespace detail {

namespace {

// Prototypes of the shared pool's messages, made once per type; the factory is safe to use from
// any thread and lives as long as the process, like the pool.
std::unique_ptr<google::protobuf::Message> new_message(const google::protobuf::Descriptor* d) {
  static auto* const factory = new google::protobuf::DynamicMessageFactory(&shared_pool());
  return std::unique_ptr<google::protobuf::Message>(factory->GetPrototype(d)->New());
}

}  // namespace

// A parsed map holds one value per key, the last one given, as the library's own map classes do;
// its printer would show a key given twice twice. The place is the key's first entry, as in the
// direct rendering (wire_json.cpp). Every key of the schema's maps is a text.
void keep_last_map_values(google::protobuf::Message& message) {
  namespace gp = google::protobuf;
  const gp::Reflection* r = message.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      keep_last_map_values(*r->MutableMessage(&message, f));
      continue;
    }
    if (f->is_map() && f->message_type()->map_key()->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
      const gp::FieldDescriptor* key_field = f->message_type()->map_key();
      const int size = r->FieldSize(message, f);
      std::unordered_map<std::string, std::size_t> slot_of;  // key -> place among the kept
      std::vector<int> kept;                                 // per place: the entry shown there
      for (int i = 0; i < size; ++i) {
        const gp::Message& entry = r->GetRepeatedMessage(message, f, i);
        auto [it, inserted] =
            slot_of.try_emplace(entry.GetReflection()->GetString(entry, key_field), kept.size());
        if (inserted) {
          kept.push_back(i);
        } else {
          kept[it->second] = i;
        }
      }
      if (kept.size() != static_cast<std::size_t>(size)) {
        std::vector<std::unique_ptr<gp::Message>> chosen;
        chosen.reserve(kept.size());
        for (int i : kept) {
          const gp::Message& entry = r->GetRepeatedMessage(message, f, i);
          chosen.emplace_back(entry.New());
          chosen.back()->CopyFrom(entry);
        }
        r->ClearField(&message, f);
        for (auto& entry : chosen) r->AddAllocatedMessage(&message, f, entry.release());
      }
    }
    for (int i = 0; i < r->FieldSize(message, f); ++i) {
      keep_last_map_values(*r->MutableRepeatedMessage(&message, f, i));
    }
  }
}

base::Result<const google::protobuf::Descriptor*> find_descriptor(std::string_view short_name) {
  const auto& pool = shared_pool();
  for (const char* package : {"pellis.", "pellis.vantor.", "ui."}) {
    if (const auto* d = pool.FindMessageTypeByName(std::string(package) + std::string(short_name))) {
      return d;
    }
  }
  return base::Error("Failed to find descriptor for " + std::string(short_name));
}

base::Result<std::string> json_to_binary(std::string_view short_name,
                                         const nlohmann::json& value) {
  ASSIGN_OR_RETURN(auto descriptor, find_descriptor(short_name));

  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only a string that is not valid UTF-8 gets here.
    return base::Error(e.what()).context("Failed to deserialize JSON to DynamicMessage");
  }

  auto dynamic = new_message(descriptor);
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(text, dynamic.get(), options);
  if (!status.ok()) {
    return base::Error(status.ToString()).context("Failed to deserialize JSON to DynamicMessage");
  }
  return dynamic->SerializeAsString();
}

base::Result<std::string> binary_to_json(const google::protobuf::Descriptor* descriptor,
                                         std::string_view bytes) {
  std::string out;
  switch (render_wire_json(descriptor, bytes, out)) {
    case WireRendering::Rendered: return out;
    // A cut payload fails to parse wherever it is cut; a large one need not be parsed to know.
    case WireRendering::CutShort: return base::Error("Failed to decode message to DynamicMessage");
    case WireRendering::Declined: break;
  }

  // What the direct rendering leaves alone (unusual encodings, payloads that do not decode,
  // times out of range) goes through a parsed message and the library's printer, unless it holds
  // so many fields that parsing and printing it would cost far more than the bytes suggest.
  if (count_parsed_fields(descriptor, bytes, kMaxParsedFields) > kMaxParsedFields) {
    return base::Error(base::Code::ResourceExhausted,
                       "more than " + std::to_string(kMaxParsedFields) + " fields to decode");
  }
  auto dynamic = new_message(descriptor);
  if (!dynamic->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Error("Failed to decode message to DynamicMessage");
  }
  keep_last_map_values(*dynamic);
  google::protobuf::util::JsonPrintOptions options;  // compact, camel case, enums by name
  out.clear();
  const auto status = google::protobuf::util::MessageToJsonString(*dynamic, &out, options);
  if (!status.ok()) {
    return base::Error(status.ToString()).context("Failed to serialize DynamicMessage to JSON");
  }
  return out;
}

}  // namespace detail

base::Result<std::string> message_to_json(const google::protobuf::Message& message) {
  ASSIGN_OR_RETURN(auto descriptor, detail::find_descriptor(message.GetDescriptor()->name()));
  return detail::binary_to_json(descriptor, message.SerializeAsString());
}

}  // namespace proto
