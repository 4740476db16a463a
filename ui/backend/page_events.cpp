/*
 * Turns protobuf messages into JSON by reflection, so a new schema field appears in the payload
 * without a change here. A message is walked field by field through its descriptor; single and
 * repeated values go through separate readers, and nested messages lead back to the start, which
 * makes the conversion recursive.
 */
#include "ui/backend/page_events.h"

#include <string>

#include <google/protobuf/descriptor.h>

namespace page_events {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

nlohmann::ordered_json single_value(const Message& m, const Reflection& r,
                                    const FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r.GetInt32(m, &f);
    case FieldDescriptor::CPPTYPE_INT64: return r.GetInt64(m, &f);
    case FieldDescriptor::CPPTYPE_UINT32: return r.GetUInt32(m, &f);
    case FieldDescriptor::CPPTYPE_UINT64: return r.GetUInt64(m, &f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return r.GetDouble(m, &f);
    case FieldDescriptor::CPPTYPE_FLOAT: return r.GetFloat(m, &f);
    case FieldDescriptor::CPPTYPE_BOOL: return r.GetBool(m, &f);
    // The plain number is read, so a value without a name in the schema is kept.
    case FieldDescriptor::CPPTYPE_ENUM: return r.GetEnumValue(m, &f);
    case FieldDescriptor::CPPTYPE_STRING: return r.GetString(m, &f);
    // An unset nested message reads as its default instance and so becomes an object full of
    // defaults. For the same reason a message type must not contain itself through single fields,
    // or the recursion would not end.
    case FieldDescriptor::CPPTYPE_MESSAGE: return payload(r.GetMessage(m, &f));
  }
  return nullptr;
}

// The index must lie between 0 and the field's size minus one.
nlohmann::ordered_json repeated_value(const Message& m, const Reflection& r,
                                      const FieldDescriptor& f, int i) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r.GetRepeatedInt32(m, &f, i);
    case FieldDescriptor::CPPTYPE_INT64: return r.GetRepeatedInt64(m, &f, i);
    case FieldDescriptor::CPPTYPE_UINT32: return r.GetRepeatedUInt32(m, &f, i);
    case FieldDescriptor::CPPTYPE_UINT64: return r.GetRepeatedUInt64(m, &f, i);
    case FieldDescriptor::CPPTYPE_DOUBLE: return r.GetRepeatedDouble(m, &f, i);
    case FieldDescriptor::CPPTYPE_FLOAT: return r.GetRepeatedFloat(m, &f, i);
    case FieldDescriptor::CPPTYPE_BOOL: return r.GetRepeatedBool(m, &f, i);
    case FieldDescriptor::CPPTYPE_ENUM: return r.GetRepeatedEnumValue(m, &f, i);
    case FieldDescriptor::CPPTYPE_STRING: return r.GetRepeatedString(m, &f, i);
    case FieldDescriptor::CPPTYPE_MESSAGE: return payload(r.GetRepeatedMessage(m, &f, i));
  }
  return nullptr;
}

nlohmann::ordered_json field_value(const Message& m, const Reflection& r,
                                   const FieldDescriptor& f) {
  if (!f.is_repeated()) return single_value(m, r, f);
  // Created as an array explicitly, so an empty field gives [] and not null. Map fields count as
  // repeated messages in protobuf and come out as arrays of key and value objects.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  const int n = r.FieldSize(m, &f);
  for (int i = 0; i < n; ++i) array.push_back(repeated_value(m, r, f, i));
  return array;
}

}  // namespace

nlohmann::ordered_json payload(const Message& message) {
  const google::protobuf::Descriptor& d = *message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Goes through the descriptor because reflection's ListFields would skip fields that are not
  // set.
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    out[f.name()] = field_value(message, r, f);
  }
  return out;
}

nlohmann::ordered_json repeated_payload(const Message& message, std::string_view field_name) {
  const FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(std::string(field_name));
  // The null test comes first, as the others dereference the pointer. The type test keeps scalar
  // arrays out of a result that promises objects.
  if (f == nullptr || !f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    return nlohmann::ordered_json::array();
  }
  return field_value(message, *message.GetReflection(), *f);
}

}  // namespace page_events
