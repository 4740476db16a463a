// The log rendering of messages, pinned byte for byte: every message type of the schema filled
// in every field, and hand-made payloads for the cases where the JSON mapping has a choice to
// make (defaults, unknown enumeration values, 64-bit integers, bytes, maps, field order, fields
// given twice, wrong wire types, text escaping, numbers, times and broken payloads).
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ipc_client.h"
#include "base/ipc_describe.h"
#include "pellis/incident.pb.h"
#include "pellis/template.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "proto/json.h"
#include "proto/pool.h"
#include "proto/wire_json.h"
#include "tests/fixtures/costly_frames.h"
#include "ui.pb.h"

namespace {

namespace gp = google::protobuf;

// ---- Every message type, every field set ---------------------------------------------------

// Fills every field of `message` with a value of its own, so each kind of field shows: negative
// and full-range 64-bit integers, texts that need escaping, bytes, the last value of each
// enumeration, two elements of each list, two map entries, and nested messages two levels down.
// Of a oneof, the member declared last stays set.
class Filler {
 public:
  // The factory is held by reference, so it must outlive the filler. It is also handed to
  // MutableMessage, so nested messages come from the same factory as the message being filled.
  explicit Filler(gp::DynamicMessageFactory& factory) : factory_(factory) {}

  // Walks the fields through reflection and gives them values from one running counter, so a wrong
  // or swapped field shows up in the output by its number. The caller starts at depth 0, and
  // message fields are entered while depth is below 2, so a message at depth 2 still gets its
  // scalars but leaves its own message fields unset. That also ends the walk for types that
  // contain themselves.
  void fill(gp::Message& message, int depth) {
    const auto* d = message.GetDescriptor();
    const auto* r = message.GetReflection();
    // Timestamps are handled before the general walk because the general int64 value,
    // -1000000000007 times the counter, lies far below the earliest second the JSON form accepts
    // and would turn the whole rendering into an error.
    if (d->full_name() == "google.protobuf.Timestamp") {
      // With the counter at 18 this gives 1700000018 seconds, which prints as 2023-11-14T22:13:38,
      // as in createdAt of pellis.Assets. The fixed nanos below print as .125, and one counter
      // step is used per timestamp.
      r->SetInt64(&message, d->FindFieldByNumber(1), 1700000000 + next());
      r->SetInt32(&message, d->FindFieldByNumber(2), 125000000);
      return;
    }
    // Fields are visited in declaration order, while the rendering lists them by field number. The
    // counter therefore need not rise along the JSON text: in TrevaneRouter.V4.Message msgId takes
    // counter 1 and seqNum counter 2, yet seqNum comes first in the output and msgId follows much
    // later.
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      // Maps must be tested first, since reflection reports a map field as repeated too, and the
      // list branch would then add entries without the fixed keys.
      if (f->is_map()) {
        // The keys go in as b, then a, against their sorted order, so the output proves that the
        // serialization sorted them. In pellis.ExemptionStatusQueryRecord b gets t2 and a gets t3,
        // and the text reads a with t3 followed by b with t2.
        for (const char* key : {"b", "a"}) {
          auto* entry = r->AddMessage(&message, f);
          // The entry is filled like an ordinary message with two fields. A text key takes the
          // given literal and uses no counter step, so the numbers run on from value to value.
          set_one(*entry, entry->GetDescriptor()->map_key(), depth, key);
          set_one(*entry, entry->GetDescriptor()->map_value(), depth, nullptr);
        }
      } else if (f->is_repeated()) {
        // Lists of messages are filled here and not in add_one, because the depth has to be passed
        // on. At depth 2 the list stays empty: MessageContent inside an EventConfig shows its
        // localizations, but one level further down, inside a NotificationTemplate, it has none.
        if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
          if (depth < 2) {
            for (int k = 0; k < 2; ++k) fill(*r->AddMessage(&message, f), depth + 1);
          }
          continue;
        }
        for (int k = 0; k < 2; ++k) add_one(message, f);
      } else {
        // Setting one member of a oneof clears the member set before it, but the counter steps
        // spent on the cleared ones remain spent. In pellis.Incident the members ahead of vantor
        // use up 17 to 43, so the vantor texts start at t44.
        set_one(message, f, depth, nullptr);
      }
    }
  }

 private:
  // Counts up before returning, so the first value is 1. The order and number of calls fix the
  // values in filled_expected, so one call more or less shifts the number of what is filled after
  // it in the same message.
  int next() { return ++counter_; }

  // The tail after the number mixes characters that the JSON text escapes (angle brackets, quote,
  // backslash, tab, U+2028) with some it writes as they are (slash, an accented letter, an emoji).
  // The counter in front keeps the texts distinct.
  std::string text() {
    return "t" + std::to_string(next()) + " <\"\\/\t\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80>";
  }
  // The extra letters make the length 3, 4 or 5 bytes by the counter modulo 3, which covers the
  // base64 endings: counter 3 gives AP/+ with no padding, counter 1 gives AP/+Yg== and counter 11
  // gives AP/+YmI= with a single padding sign.
  std::string bytes() {
    const int n = next();
    // The length is passed explicitly because the literal begins with a zero byte, and a string
    // built from the pointer alone would be empty.
    return std::string("\x00\xff\xfe", 3) + std::string(static_cast<std::size_t>(n % 3), 'b');
  }

  // Sets a singular field to a value derived from the next counter step. The values avoid the
  // type's default, since a field without presence that holds its default is left out of the
  // output and would test nothing. A non-null key replaces the generated value for text fields,
  // which is how map entries get their fixed keys.
  void set_one(gp::Message& m, const gp::FieldDescriptor* f, int depth, const char* key) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      // Negative numbers show that the sign survives the ten-byte varint a negative int32 takes on
      // the wire. Counter 17 gives -119.
      case gp::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, -7 * next()); break;
      case gp::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(&m, f, -1000000000007LL * next());
        break;
      // Counts down from the largest unsigned value, so counter 1 gives 4294967294. A rendering
      // that went through a signed 32-bit type would show a negative number here.
      case gp::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, 4294967295U - next()); break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        // The 64-bit integers are well beyond what a double holds exactly, so a rendering that
        // passed through a double would lose the last digits.
        r->SetUInt64(&m, f, 18446744073709551615ULL - next());
        break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, next() + 0.1); break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, next() + 0.1F); break;
      // The value does not depend on the counter, but a step is still taken, which keeps the
      // numbering at one step per scalar field. The value is true because false is the default and
      // would be left out.
      case gp::FieldDescriptor::CPPTYPE_BOOL: next(); r->SetBool(&m, f, true); break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        next();
        const auto* e = f->enum_type();
        // The value is picked by its position in the declaration and then set by its number, since
        // the two differ when the enumeration's numbers have gaps or do not start at 0.
        r->SetEnumValue(&m, f, e->value(e->value_count() - 1)->number());
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_STRING:
        // The key is a literal such as b, so no counter step is spent here; the generated branch
        // below spends one.
        if (key != nullptr) {
          r->SetString(&m, f, key);
        } else {
          r->SetString(&m, f, f->type() == gp::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        }
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        // Beyond the depth limit the field is left unset and so does not appear at all. In
        // pellis.ProductTemplatePublishEvent the event configs sit at depth 2 and therefore show
        // no messageContent, exemptionConfig or timestamps.
        if (depth < 2) fill(*r->MutableMessage(&m, f, &factory_), depth + 1);
        break;
    }
  }

  // Appends one list element. List elements are written to the wire even when they hold a default
  // value, so unlike set_one this may produce false or a first enumeration value.
  void add_one(gp::Message& m, const gp::FieldDescriptor* f) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, -7 * next()); break;
      case gp::FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, f, -1000000000007LL * next()); break;
      case gp::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, 4294967295U - next()); break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(&m, f, 18446744073709551615ULL - next());
        break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, f, next() + 0.1); break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, f, next() + 0.1F); break;
      // Even steps give true and odd ones false, so two elements added in a row differ and a
      // swapped or dropped element can be seen.
      case gp::FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, f, next() % 2 == 0); break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        // The modulo walks through the enumeration's values: with three values and counter 7 the
        // element is the one at position 1.
        r->AddEnumValue(&m, f, e->value(next() % e->value_count())->number());
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(&m, f, f->type() == gp::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      // Nothing is added here, because fill handles lists of messages itself and moves on before
      // it would reach this function.
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  gp::DynamicMessageFactory& factory_;
  int counter_ = 0;
};

// The wire form with map entries in key order, so the payload is the same on every run.
std::string deterministic_bytes(const gp::Message& message) {
  // The string is declared outside the block below, because the streams write into it and have to
  // be gone before it is returned.
  std::string out;
  {
    // The inner block ends the streams before the return. The string stream grows the string in
    // larger steps, and the coded stream hands back the part it did not use when it is destroyed;
    // returned earlier, the string could still carry unused bytes at its end.
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    // Without this setting map entries follow the hash order of the map, which may differ between
    // runs, and the byte-for-byte expectations would not hold.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// Every message of the schema's own packages, map entries left out (they show inside maps).
std::vector<const gp::Descriptor*> schema_messages() {
  // Collects the types depth first, each parent ahead of its nested types and siblings in
  // declaration order. The pointers belong to the shared pool and are merely borrowed. The files
  // are listed by hand, so a new schema file is covered once its name is added to the list.
  std::vector<const gp::Descriptor*> out;
  const auto& pool = proto::shared_pool();
  for (const char* file : {"pellis/assets.proto", "pellis/types.proto",
                           "pellis/options/options.proto", "pellis/dlp/events.proto",
                           "pellis/vantor/events.proto", "pellis/template.proto",
                           "pellis/config.proto", "pellis/exemption.proto",
                           "pellis/incident.proto", "pellis/notification.proto",
                           "pellis/vantor/auth.proto", "pellis/vantor/analytics.proto",
                           "pellis/vantor/ipc_msgs.proto", "ui.proto",
                           "router/wire_protocol_v4.proto"}) {
    const auto* f = pool.FindFileByName(file);
    // A file the pool does not know is reported by name and skipped, so that the remaining files
    // are still tested in the same run.
    EXPECT_NE(f, nullptr) << file;
    if (f == nullptr) continue;
    std::vector<const gp::Descriptor*> stack;
    // Pushed from last to first, because the stack hands back the latest entry first; for types A,
    // B, C the pushes are C, B, A and A is popped first.
    for (int i = f->message_type_count() - 1; i >= 0; --i) stack.push_back(f->message_type(i));
    while (!stack.empty()) {
      const auto* d = stack.back();
      stack.pop_back();
      // The compiler of the schema turns a map field into a nested entry type marked with this
      // option. Such a type is passed over here, but its own nested types would still be visited.
      if (!d->options().map_entry()) out.push_back(d);
      for (int i = d->nested_type_count() - 1; i >= 0; --i) stack.push_back(d->nested_type(i));
    }
  }
  return out;
}

// Folds success and failure into one string, so a payload that must fail can stand in the same
// table as one that renders. A failed decode reads as the word error, a colon and the message,
// which cannot be mistaken for a rendering because those begin with a brace.
std::string render(const gp::Descriptor* d, std::string_view bytes) {
  auto text = proto::detail::binary_to_json(d, bytes);
  return text ? *text : "error: " + text.error().message();
}

// Expected text by full type name. The numbers come from the order of Filler's counter: in
// pellis.AutoDismissConfig the flag takes step 1 and the seconds step 2, hence -14. Adding or
// moving a field in a type changes the values that follow it, in that type and in the types that
// contain it, and EveryMessageTypeWithEveryFieldSet then prints the text it got.
const std::map<std::string, std::string>& filled_expected() {
  static const std::map<std::string, std::string> table = {
    {"pellis.AssetsResponse",
     R"j({"assetsData":"AP/+Yg==","assetsVersion":"18446744073709551613"})j"},
    {"pellis.Assets",
     R"j({"brandProfile":{"a":{"brandProfileId":"t5 \u003c\"\\/\té\u2028😀\u003e","logoFileName":"t6 \u003c\"\\/\té\u2028😀\u003e","logoData":"AP/+Yg==","logoMimeType":"IMAGE_MIME_TYPE_GIF"},"b":{"brandProfileId":"t1 \u003c\"\\/\té\u2028😀\u003e","logoFileName":"t2 \u003c\"\\/\té\u2028😀\u003e","logoData":"AP/+","logoMimeType":"IMAGE_MIME_TYPE_GIF"}},"eventConfig":{"a":{"eventConfigId":"t13 \u003c\"\\/\té\u2028😀\u003e","iconUrl":"t14 \u003c\"\\/\té\u2028😀\u003e","iconData":"AP/+","iconMimeType":"IMAGE_MIME_TYPE_GIF"},"b":{"eventConfigId":"t9 \u003c\"\\/\té\u2028😀\u003e","iconUrl":"t10 \u003c\"\\/\té\u2028😀\u003e","iconData":"AP/+YmI=","iconMimeType":"IMAGE_MIME_TYPE_GIF"}},"configVersion":-119,"createdAt":"2023-11-14T22:13:38.125Z","updatedAt":"2023-11-14T22:13:39.125Z"})j"},
    {"pellis.BrandProfileAssets",
     R"j({"brandProfileId":"t1 \u003c\"\\/\té\u2028😀\u003e","logoFileName":"t2 \u003c\"\\/\té\u2028😀\u003e","logoData":"AP/+","logoMimeType":"IMAGE_MIME_TYPE_GIF"})j"},
    {"pellis.EventConfigAssets",
     R"j({"eventConfigId":"t1 \u003c\"\\/\té\u2028😀\u003e","iconUrl":"t2 \u003c\"\\/\té\u2028😀\u003e","iconData":"AP/+","iconMimeType":"IMAGE_MIME_TYPE_GIF"})j"},
    {"pellis.options.ParameterDefinition",
     R"j({"name":"t1 \u003c\"\\/\té\u2028😀\u003e","type":"PARAMETER_TYPE_LIST","maxLength":-21,"required":true,"description":"t5 \u003c\"\\/\té\u2028😀\u003e","example":"t6 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.options.EventMeta",
     R"j({"displayName":"t1 \u003c\"\\/\té\u2028😀\u003e","category":"t2 \u003c\"\\/\té\u2028😀\u003e","defaultTitle":"t3 \u003c\"\\/\té\u2028😀\u003e","defaultMessage":"t4 \u003c\"\\/\té\u2028😀\u003e","supportedParameters":[{"name":"t5 \u003c\"\\/\té\u2028😀\u003e","type":"PARAMETER_TYPE_LIST","maxLength":-49,"required":true,"description":"t9 \u003c\"\\/\té\u2028😀\u003e","example":"t10 \u003c\"\\/\té\u2028😀\u003e"},{"name":"t11 \u003c\"\\/\té\u2028😀\u003e","type":"PARAMETER_TYPE_LIST","maxLength":-91,"required":true,"description":"t15 \u003c\"\\/\té\u2028😀\u003e","example":"t16 \u003c\"\\/\té\u2028😀\u003e"}],"exemptionApplicable":true})j"},
    {"pellis.NotificationTemplate",
     R"j({"templateId":"t1 \u003c\"\\/\té\u2028😀\u003e","templateName":"t2 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","brandProfileId":"t4 \u003c\"\\/\té\u2028😀\u003e","eventConfigs":{"a":{"eventConfigId":"t34 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t37 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","messageContent":{"title":"t41 \u003c\"\\/\té\u2028😀\u003e","body":"t42 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t43 \u003c\"\\/\té\u2028😀\u003e","iconFileName":"t44 \u003c\"\\/\té\u2028😀\u003e","iconMimeType":"IMAGE_MIME_TYPE_GIF"},"exemptionConfig":{"exemptionRequests":"USER_ACTION_TYPE_REQUIRED","grantMode":"EXEMPTION_GRANT_MODE_APPROVAL_REQUIRED","grantDurationDays":-336,"maxDurationDays":-343},"feedbackConfig":{"feedbackOnBlock":"USER_ACTION_TYPE_REQUIRED","feedbackOnAlert":"USER_ACTION_TYPE_REQUIRED","maxFeedbackLength":-364},"autoDismissConfig":{"enabled":true,"dismissAfterSeconds":-378},"priority":-385,"enableEmailNotification":true,"emailConfig":{"recipientFields":["t57 \u003c\"\\/\té\u2028😀\u003e","t58 \u003c\"\\/\té\u2028😀\u003e"],"emailTitle":"t59 \u003c\"\\/\té\u2028😀\u003e","emailBody":"t60 \u003c\"\\/\té\u2028😀\u003e"},"createdAt":"2023-11-14T22:14:21.125Z","updatedAt":"2023-11-14T22:14:22.125Z"},"b":{"eventConfigId":"t5 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t8 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","messageContent":{"title":"t12 \u003c\"\\/\té\u2028😀\u003e","body":"t13 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t14 \u003c\"\\/\té\u2028😀\u003e","iconFileName":"t15 \u003c\"\\/\té\u2028😀\u003e","iconMimeType":"IMAGE_MIME_TYPE_GIF"},"exemptionConfig":{"exemptionRequests":"USER_ACTION_TYPE_REQUIRED","grantMode":"EXEMPTION_GRANT_MODE_APPROVAL_REQUIRED","grantDurationDays":-133,"maxDurationDays":-140},"feedbackConfig":{"feedbackOnBlock":"USER_ACTION_TYPE_REQUIRED","feedbackOnAlert":"USER_ACTION_TYPE_REQUIRED","maxFeedbackLength":-161},"autoDismissConfig":{"enabled":true,"dismissAfterSeconds":-175},"priority":-182,"enableEmailNotification":true,"emailConfig":{"recipientFields":["t28 \u003c\"\\/\té\u2028😀\u003e","t29 \u003c\"\\/\té\u2028😀\u003e"],"emailTitle":"t30 \u003c\"\\/\té\u2028😀\u003e","emailBody":"t31 \u003c\"\\/\té\u2028😀\u003e"},"createdAt":"2023-11-14T22:13:52.125Z","updatedAt":"2023-11-14T22:13:53.125Z"}},"configVersion":-441,"enabled":true,"description":"t65 \u003c\"\\/\té\u2028😀\u003e","allowLanguageLocalization":true,"createdAt":"2023-11-14T22:14:27.125Z","updatedAt":"2023-11-14T22:14:28.125Z","associatedProductRules":[{"profileId":"t69 \u003c\"\\/\té\u2028😀\u003e","name":"t70 \u003c\"\\/\té\u2028😀\u003e"},{"profileId":"t71 \u003c\"\\/\té\u2028😀\u003e","name":"t72 \u003c\"\\/\té\u2028😀\u003e"}],"subTenantId":"t73 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t74 \u003c\"\\/\té\u2028😀\u003e","isDefault":true})j"},
    {"pellis.AssociatedProductRule",
     R"j({"profileId":"t1 \u003c\"\\/\té\u2028😀\u003e","name":"t2 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.EventConfig",
     R"j({"eventConfigId":"t1 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t4 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","messageContent":{"title":"t8 \u003c\"\\/\té\u2028😀\u003e","body":"t9 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t10 \u003c\"\\/\té\u2028😀\u003e","iconFileName":"t11 \u003c\"\\/\té\u2028😀\u003e","localizations":[{"locale":"LOCALE_VI_VN","title":"t14 \u003c\"\\/\té\u2028😀\u003e","body":"t15 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t16 \u003c\"\\/\té\u2028😀\u003e"},{"locale":"LOCALE_VI_VN","title":"t18 \u003c\"\\/\té\u2028😀\u003e","body":"t19 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t20 \u003c\"\\/\té\u2028😀\u003e"}],"iconMimeType":"IMAGE_MIME_TYPE_GIF"},"exemptionConfig":{"exemptionRequests":"USER_ACTION_TYPE_REQUIRED","grantMode":"EXEMPTION_GRANT_MODE_APPROVAL_REQUIRED","grantDurationDays":-161,"maxDurationDays":-168},"feedbackConfig":{"feedbackOnBlock":"USER_ACTION_TYPE_REQUIRED","feedbackOnAlert":"USER_ACTION_TYPE_REQUIRED","maxFeedbackLength":-189},"autoDismissConfig":{"enabled":true,"dismissAfterSeconds":-203},"priority":-210,"enableEmailNotification":true,"emailConfig":{"recipientFields":["t32 \u003c\"\\/\té\u2028😀\u003e","t33 \u003c\"\\/\té\u2028😀\u003e"],"emailTitle":"t34 \u003c\"\\/\té\u2028😀\u003e","emailBody":"t35 \u003c\"\\/\té\u2028😀\u003e"},"createdAt":"2023-11-14T22:13:56.125Z","updatedAt":"2023-11-14T22:13:57.125Z"})j"},
    {"pellis.MessageContent",
     R"j({"title":"t1 \u003c\"\\/\té\u2028😀\u003e","body":"t2 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t3 \u003c\"\\/\té\u2028😀\u003e","iconFileName":"t4 \u003c\"\\/\té\u2028😀\u003e","localizations":[{"locale":"LOCALE_VI_VN","title":"t7 \u003c\"\\/\té\u2028😀\u003e","body":"t8 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t9 \u003c\"\\/\té\u2028😀\u003e"},{"locale":"LOCALE_VI_VN","title":"t11 \u003c\"\\/\té\u2028😀\u003e","body":"t12 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t13 \u003c\"\\/\té\u2028😀\u003e"}],"iconMimeType":"IMAGE_MIME_TYPE_GIF"})j"},
    {"pellis.LocalizedContent",
     R"j({"locale":"LOCALE_VI_VN","title":"t2 \u003c\"\\/\té\u2028😀\u003e","body":"t3 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t4 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.ExemptionConfig",
     R"j({"exemptionRequests":"USER_ACTION_TYPE_REQUIRED","grantMode":"EXEMPTION_GRANT_MODE_APPROVAL_REQUIRED","grantDurationDays":-21,"maxDurationDays":-28})j"},
    {"pellis.FeedbackConfig",
     R"j({"feedbackOnBlock":"USER_ACTION_TYPE_REQUIRED","feedbackOnAlert":"USER_ACTION_TYPE_REQUIRED","maxFeedbackLength":-21})j"},
    {"pellis.AutoDismissConfig",
     R"j({"enabled":true,"dismissAfterSeconds":-14})j"},
    {"pellis.EmailConfig",
     R"j({"recipientFields":["t1 \u003c\"\\/\té\u2028😀\u003e","t2 \u003c\"\\/\té\u2028😀\u003e"],"emailTitle":"t3 \u003c\"\\/\té\u2028😀\u003e","emailBody":"t4 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.BrandProfile",
     R"j({"brandProfileId":"t1 \u003c\"\\/\té\u2028😀\u003e","profileName":"t2 \u003c\"\\/\té\u2028😀\u003e","companyName":"t3 \u003c\"\\/\té\u2028😀\u003e","logoFileName":"t4 \u003c\"\\/\té\u2028😀\u003e","themeColor":"t5 \u003c\"\\/\té\u2028😀\u003e","userIds":["t6 \u003c\"\\/\té\u2028😀\u003e","t7 \u003c\"\\/\té\u2028😀\u003e"],"userGroupIds":["t8 \u003c\"\\/\té\u2028😀\u003e","t9 \u003c\"\\/\té\u2028😀\u003e"],"deviceOsType":"DEVICE_OS_TYPE_MAC","isDefault":true,"subTenantId":"t12 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t13 \u003c\"\\/\té\u2028😀\u003e","createdAt":"2023-11-14T22:13:34.125Z","updatedAt":"2023-11-14T22:13:35.125Z","logoMimeType":"IMAGE_MIME_TYPE_GIF"})j"},
    {"pellis.ProductTemplatePublishEvent",
     R"j({"template":{"templateId":"t1 \u003c\"\\/\té\u2028😀\u003e","templateName":"t2 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","brandProfileId":"t4 \u003c\"\\/\té\u2028😀\u003e","eventConfigs":{"a":{"eventConfigId":"t14 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t17 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","priority":-147,"enableEmailNotification":true},"b":{"eventConfigId":"t5 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t8 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","priority":-84,"enableEmailNotification":true}},"configVersion":-161,"enabled":true,"description":"t25 \u003c\"\\/\té\u2028😀\u003e","allowLanguageLocalization":true,"createdAt":"2023-11-14T22:13:47.125Z","updatedAt":"2023-11-14T22:13:48.125Z","associatedProductRules":[{"profileId":"t29 \u003c\"\\/\té\u2028😀\u003e","name":"t30 \u003c\"\\/\té\u2028😀\u003e"},{"profileId":"t31 \u003c\"\\/\té\u2028😀\u003e","name":"t32 \u003c\"\\/\té\u2028😀\u003e"}],"subTenantId":"t33 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t34 \u003c\"\\/\té\u2028😀\u003e","isDefault":true},"operationType":"TEMPLATE_OPERATION_TYPE_DELETED","publishedAt":"2023-11-14T22:13:57.125Z"})j"},
    {"pellis.ConfigRequest",
     R"j({})j"},
    {"pellis.ConfigResponse",
     R"j({"brandProfiles":[{"brandProfileId":"t1 \u003c\"\\/\té\u2028😀\u003e","profileName":"t2 \u003c\"\\/\té\u2028😀\u003e","companyName":"t3 \u003c\"\\/\té\u2028😀\u003e","logoFileName":"t4 \u003c\"\\/\té\u2028😀\u003e","themeColor":"t5 \u003c\"\\/\té\u2028😀\u003e","userIds":["t6 \u003c\"\\/\té\u2028😀\u003e","t7 \u003c\"\\/\té\u2028😀\u003e"],"userGroupIds":["t8 \u003c\"\\/\té\u2028😀\u003e","t9 \u003c\"\\/\té\u2028😀\u003e"],"deviceOsType":"DEVICE_OS_TYPE_MAC","isDefault":true,"subTenantId":"t12 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t13 \u003c\"\\/\té\u2028😀\u003e","createdAt":"2023-11-14T22:13:34.125Z","updatedAt":"2023-11-14T22:13:35.125Z","logoMimeType":"IMAGE_MIME_TYPE_GIF"},{"brandProfileId":"t17 \u003c\"\\/\té\u2028😀\u003e","profileName":"t18 \u003c\"\\/\té\u2028😀\u003e","companyName":"t19 \u003c\"\\/\té\u2028😀\u003e","logoFileName":"t20 \u003c\"\\/\té\u2028😀\u003e","themeColor":"t21 \u003c\"\\/\té\u2028😀\u003e","userIds":["t22 \u003c\"\\/\té\u2028😀\u003e","t23 \u003c\"\\/\té\u2028😀\u003e"],"userGroupIds":["t24 \u003c\"\\/\té\u2028😀\u003e","t25 \u003c\"\\/\té\u2028😀\u003e"],"deviceOsType":"DEVICE_OS_TYPE_MAC","isDefault":true,"subTenantId":"t28 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t29 \u003c\"\\/\té\u2028😀\u003e","createdAt":"2023-11-14T22:13:50.125Z","updatedAt":"2023-11-14T22:13:51.125Z","logoMimeType":"IMAGE_MIME_TYPE_GIF"}],"templates":[{"templateId":"t33 \u003c\"\\/\té\u2028😀\u003e","templateName":"t34 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","brandProfileId":"t36 \u003c\"\\/\té\u2028😀\u003e","eventConfigs":{"a":{"eventConfigId":"t46 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t49 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","priority":-371,"enableEmailNotification":true},"b":{"eventConfigId":"t37 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t40 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","priority":-308,"enableEmailNotification":true}},"configVersion":-385,"enabled":true,"description":"t57 \u003c\"\\/\té\u2028😀\u003e","allowLanguageLocalization":true,"createdAt":"2023-11-14T22:14:19.125Z","updatedAt":"2023-11-14T22:14:20.125Z","associatedProductRules":[{"profileId":"t61 \u003c\"\\/\té\u2028😀\u003e","name":"t62 \u003c\"\\/\té\u2028😀\u003e"},{"profileId":"t63 \u003c\"\\/\té\u2028😀\u003e","name":"t64 \u003c\"\\/\té\u2028😀\u003e"}],"subTenantId":"t65 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t66 \u003c\"\\/\té\u2028😀\u003e","isDefault":true},{"templateId":"t68 \u003c\"\\/\té\u2028😀\u003e","templateName":"t69 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","brandProfileId":"t71 \u003c\"\\/\té\u2028😀\u003e","eventConfigs":{"a":{"eventConfigId":"t81 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t84 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","priority":-616,"enableEmailNotification":true},"b":{"eventConfigId":"t72 \u003c\"\\/\té\u2028😀\u003e","vantorEvent":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","customDisplayName":"t75 \u003c\"\\/\té\u2028😀\u003e","enabled":true,"popupType":"POPUP_TYPE_TOAST","popupPlacement":"POPUP_PLACEMENT_BOTTOM_RIGHT","priority":-553,"enableEmailNotification":true}},"configVersion":-630,"enabled":true,"description":"t92 \u003c\"\\/\té\u2028😀\u003e","allowLanguageLocalization":true,"createdAt":"2023-11-14T22:14:54.125Z","updatedAt":"2023-11-14T22:14:55.125Z","associatedProductRules":[{"profileId":"t96 \u003c\"\\/\té\u2028😀\u003e","name":"t97 \u003c\"\\/\té\u2028😀\u003e"},{"profileId":"t98 \u003c\"\\/\té\u2028😀\u003e","name":"t99 \u003c\"\\/\té\u2028😀\u003e"}],"subTenantId":"t100 \u003c\"\\/\té\u2028😀\u003e","tsgId":"t101 \u003c\"\\/\té\u2028😀\u003e","isDefault":true}],"brandProfilesVersion":"18446744073709551512","templatesVersion":"18446744073709551511","pellisConfigVersion":"18446744073709551510"})j"},
    {"pellis.ConfigUpdateNotification",
     R"j({"version":"t1 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.ExemptionRequest",
     R"j({"requestId":"t1 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:22.125Z","tsgId":"t3 \u003c\"\\/\té\u2028😀\u003e","incidentId":"t4 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t6 \u003c\"\\/\té\u2028😀\u003e","justification":"t7 \u003c\"\\/\té\u2028😀\u003e","productContext":{"a":"t10 \u003c\"\\/\té\u2028😀\u003e","b":"t9 \u003c\"\\/\té\u2028😀\u003e"},"exemptionRequested":true})j"},
    {"pellis.ExemptionResponse",
     R"j({"requestId":"t1 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:22.125Z","tsgId":"t3 \u003c\"\\/\té\u2028😀\u003e","incidentId":"t4 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t6 \u003c\"\\/\té\u2028😀\u003e","exemptionGranted":true,"feedbackAcknowledged":true,"reason":"t9 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"2023-11-14T22:13:30.125Z"})j"},
    {"pellis.ExemptionStatusUpdate",
     R"j({"requestId":"t1 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:22.125Z","tsgId":"t3 \u003c\"\\/\té\u2028😀\u003e","incidentId":"t4 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t6 \u003c\"\\/\té\u2028😀\u003e","exemptionGranted":true,"feedbackAcknowledged":true,"reason":"t9 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"2023-11-14T22:13:30.125Z","exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","approverId":"t12 \u003c\"\\/\té\u2028😀\u003e","approvalTimestamp":"2023-11-14T22:13:33.125Z","subTenantId":"t14 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.ExemptionStatusQueryRecord",
     R"j({"incidentId":"t1 \u003c\"\\/\té\u2028😀\u003e","productContext":{"a":"t3 \u003c\"\\/\té\u2028😀\u003e","b":"t2 \u003c\"\\/\té\u2028😀\u003e"}})j"},
    {"pellis.ExemptionStatusRequest",
     R"j({"records":[{"incidentId":"t1 \u003c\"\\/\té\u2028😀\u003e","productContext":{"a":"t3 \u003c\"\\/\té\u2028😀\u003e","b":"t2 \u003c\"\\/\té\u2028😀\u003e"}},{"incidentId":"t4 \u003c\"\\/\té\u2028😀\u003e","productContext":{"a":"t6 \u003c\"\\/\té\u2028😀\u003e","b":"t5 \u003c\"\\/\té\u2028😀\u003e"}}]})j"},
    {"pellis.ExemptionStatusResponse",
     R"j({"count":4294967294,"items":[{"requestId":"t2 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:23.125Z","tsgId":"t4 \u003c\"\\/\té\u2028😀\u003e","incidentId":"t5 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t7 \u003c\"\\/\té\u2028😀\u003e","exemptionGranted":true,"feedbackAcknowledged":true,"reason":"t10 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"2023-11-14T22:13:31.125Z","exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","approverId":"t13 \u003c\"\\/\té\u2028😀\u003e","approvalTimestamp":"2023-11-14T22:13:34.125Z","subTenantId":"t15 \u003c\"\\/\té\u2028😀\u003e"},{"requestId":"t16 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:37.125Z","tsgId":"t18 \u003c\"\\/\té\u2028😀\u003e","incidentId":"t19 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t21 \u003c\"\\/\té\u2028😀\u003e","exemptionGranted":true,"feedbackAcknowledged":true,"reason":"t24 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"2023-11-14T22:13:45.125Z","exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","approverId":"t27 \u003c\"\\/\té\u2028😀\u003e","approvalTimestamp":"2023-11-14T22:13:48.125Z","subTenantId":"t29 \u003c\"\\/\té\u2028😀\u003e"}],"notFound":{"incidentIds":["t30 \u003c\"\\/\té\u2028😀\u003e","t31 \u003c\"\\/\té\u2028😀\u003e"]}})j"},
    {"pellis.ExemptionRequestNotFound",
     R"j({"incidentIds":["t1 \u003c\"\\/\té\u2028😀\u003e","t2 \u003c\"\\/\té\u2028😀\u003e"]})j"},
    {"pellis.Incident",
     R"j({"tsgId":"t1 \u003c\"\\/\té\u2028😀\u003e","id":"t2 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t4 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:25.125Z","action":"ACTION_BLOCK","vantorEventType":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","confidence":-63,"deviceId":"t10 \u003c\"\\/\té\u2028😀\u003e","templateId":"t11 \u003c\"\\/\té\u2028😀\u003e","subTenantId":"t12 \u003c\"\\/\té\u2028😀\u003e","displayIncident":true,"ackRequired":true,"parameters":{"a":"t16 \u003c\"\\/\té\u2028😀\u003e","b":"t15 \u003c\"\\/\té\u2028😀\u003e"},"vantor":{"applicationName":"t44 \u003c\"\\/\té\u2028😀\u003e","metricValue":45.1,"metricUnit":"t46 \u003c\"\\/\té\u2028😀\u003e","thresholdValue":47.1,"networkInfo":{"networkType":"t48 \u003c\"\\/\té\u2028😀\u003e","ssid":"t49 \u003c\"\\/\té\u2028😀\u003e","signalStrength":-350,"latencyMs":51.1,"bandwidthMbps":52.1,"packetLossPercent":53.1},"deviceHealth":{"cpuUsagePercent":54.1,"memoryUsagePercent":55.1,"diskUsagePercent":56.1,"batteryLevelPercent":-399,"temperatureCelsius":58.1,"uptimeSeconds":"-59000000000413"},"recommendedAction":"t60 \u003c\"\\/\té\u2028😀\u003e"},"productContext":{"a":"t62 \u003c\"\\/\té\u2028😀\u003e","b":"t61 \u003c\"\\/\té\u2028😀\u003e"}})j"},
    {"pellis.InlineDlpIncident",
     R"j({"direction":"DIRECTION_DOWN","filename":"t2 \u003c\"\\/\té\u2028😀\u003e","applicationId":"t4 \u003c\"\\/\té\u2028😀\u003e","applicationName":"t5 \u003c\"\\/\té\u2028😀\u003e","snippets":[{"confidence":"CONFIDENCE_LEVEL_HIGH","left":"t7 \u003c\"\\/\té\u2028😀\u003e","detection":"t8 \u003c\"\\/\té\u2028😀\u003e","right":"t9 \u003c\"\\/\té\u2028😀\u003e"},{"confidence":"CONFIDENCE_LEVEL_HIGH","left":"t11 \u003c\"\\/\té\u2028😀\u003e","detection":"t12 \u003c\"\\/\té\u2028😀\u003e","right":"t13 \u003c\"\\/\té\u2028😀\u003e"}],"filenameHash":"t3 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.InlineDlpSnippet",
     R"j({"confidence":"CONFIDENCE_LEVEL_HIGH","left":"t2 \u003c\"\\/\té\u2028😀\u003e","detection":"t3 \u003c\"\\/\té\u2028😀\u003e","right":"t4 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.EndpointDlpSnippet",
     R"j({"confidence":"CONFIDENCE_LEVEL_HIGH","left":"t2 \u003c\"\\/\té\u2028😀\u003e","detection":"t3 \u003c\"\\/\té\u2028😀\u003e","right":"t4 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.EndpointDlpIncident",
     R"j({"direction":"DIRECTION_DOWN","filename":"t2 \u003c\"\\/\té\u2028😀\u003e","peripheral":{"type":"PERIPHERAL_TYPE_NETWORK_SHARE","name":"t4 \u003c\"\\/\té\u2028😀\u003e","readonly":true},"snippets":[{"confidence":"CONFIDENCE_LEVEL_HIGH","left":"t7 \u003c\"\\/\té\u2028😀\u003e","detection":"t8 \u003c\"\\/\té\u2028😀\u003e","right":"t9 \u003c\"\\/\té\u2028😀\u003e"},{"confidence":"CONFIDENCE_LEVEL_HIGH","left":"t11 \u003c\"\\/\té\u2028😀\u003e","detection":"t12 \u003c\"\\/\té\u2028😀\u003e","right":"t13 \u003c\"\\/\té\u2028😀\u003e"}],"policyType":"ENDPOINT_POLICY_TYPE_DATA_IN_MOTION"})j"},
    {"pellis.Peripheral",
     R"j({"type":"PERIPHERAL_TYPE_NETWORK_SHARE","name":"t2 \u003c\"\\/\té\u2028😀\u003e","readonly":true})j"},
    {"pellis.VantorIncident",
     R"j({"applicationName":"t1 \u003c\"\\/\té\u2028😀\u003e","metricValue":2.1,"metricUnit":"t3 \u003c\"\\/\té\u2028😀\u003e","thresholdValue":4.1,"networkInfo":{"networkType":"t5 \u003c\"\\/\té\u2028😀\u003e","ssid":"t6 \u003c\"\\/\té\u2028😀\u003e","signalStrength":-49,"latencyMs":8.1,"bandwidthMbps":9.1,"packetLossPercent":10.1},"deviceHealth":{"cpuUsagePercent":11.1,"memoryUsagePercent":12.1,"diskUsagePercent":13.1,"batteryLevelPercent":-98,"temperatureCelsius":15.1,"uptimeSeconds":"-16000000000112"},"recommendedAction":"t17 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.NetworkInfo",
     R"j({"networkType":"t1 \u003c\"\\/\té\u2028😀\u003e","ssid":"t2 \u003c\"\\/\té\u2028😀\u003e","signalStrength":-21,"latencyMs":4.1,"bandwidthMbps":5.1,"packetLossPercent":6.1})j"},
    {"pellis.DeviceHealthInfo",
     R"j({"cpuUsagePercent":1.1,"memoryUsagePercent":2.1,"diskUsagePercent":3.1,"batteryLevelPercent":-28,"temperatureCelsius":5.1,"uptimeSeconds":"-6000000000042"})j"},
    {"pellis.IncidentNotification",
     R"j({"notificationId":"t1 \u003c\"\\/\té\u2028😀\u003e","incident":{"tsgId":"t2 \u003c\"\\/\té\u2028😀\u003e","id":"t3 \u003c\"\\/\té\u2028😀\u003e","productType":"PRODUCT_TYPE_VANTOR","userId":"t5 \u003c\"\\/\té\u2028😀\u003e","timestamp":"2023-11-14T22:13:26.125Z","action":"ACTION_BLOCK","vantorEventType":"VANTOR_EVENT_TYPE_INTERNET_DISCONNECTED","confidence":-70,"deviceId":"t11 \u003c\"\\/\té\u2028😀\u003e","templateId":"t12 \u003c\"\\/\té\u2028😀\u003e","subTenantId":"t13 \u003c\"\\/\té\u2028😀\u003e","displayIncident":true,"ackRequired":true,"parameters":{"a":"t17 \u003c\"\\/\té\u2028😀\u003e","b":"t16 \u003c\"\\/\té\u2028😀\u003e"},"vantor":{"applicationName":"t26 \u003c\"\\/\té\u2028😀\u003e","metricValue":27.1,"metricUnit":"t28 \u003c\"\\/\té\u2028😀\u003e","thresholdValue":29.1,"recommendedAction":"t30 \u003c\"\\/\té\u2028😀\u003e"},"productContext":{"a":"t32 \u003c\"\\/\té\u2028😀\u003e","b":"t31 \u003c\"\\/\té\u2028😀\u003e"}},"deliveredAt":"2023-11-14T22:13:53.125Z","expiresAt":"2023-11-14T22:13:54.125Z"})j"},
    {"pellis.AgentTemplateUpdateEvent",
     R"j({"tsgId":"t1 \u003c\"\\/\té\u2028😀\u003e","resourceType":"TEMPLATE_RESOURCE_TYPE_BRAND_PROFILE","resourceId":"t3 \u003c\"\\/\té\u2028😀\u003e","operationType":"TEMPLATE_OPERATION_TYPE_DELETED","version":-35,"timestamp":"2023-11-14T22:13:26.125Z","productType":"PRODUCT_TYPE_VANTOR","updatedBy":"t8 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"pellis.vantor.PortalAuthInfo",
     R"j({"userId":"t1 \u003c\"\\/\té\u2028😀\u003e","deviceId":"t2 \u003c\"\\/\té\u2028😀\u003e","accessToken":"t3 \u003c\"\\/\té\u2028😀\u003e","pellisPortal":"t4 \u003c\"\\/\té\u2028😀\u003e","features":-35,"agentIdentityToken":"t6 \u003c\"\\/\té\u2028😀\u003e","sessionId":4294967288})j"},
    {"pellis.vantor.RefreshAuthInfoRequest",
     R"j({})j"},
    {"pellis.vantor.WifiQualityMeasurement",
     R"j({"ssid":"t1 \u003c\"\\/\té\u2028😀\u003e","level":"QUALITY_LEVEL_EXCELLENT","quality":4294967292,"threshold":4294967291})j"},
    {"pellis.vantor.UsageMeasurement",
     R"j({"level":"USAGE_LEVEL_HIGH","usage":4294967293,"threshold":4294967292})j"},
    {"pellis.vantor.AnalyticsMeasurementSnapshot",
     R"j({"timestamp":"-1000000000007","wifiQualityMeasurement":{"ssid":"t2 \u003c\"\\/\té\u2028😀\u003e","level":"QUALITY_LEVEL_EXCELLENT","quality":4294967291,"threshold":4294967290},"wifiConnectionState":"CONNECTION_STATE_CONNECTED","cpuUsageMeasurement":{"level":"USAGE_LEVEL_HIGH","usage":4294967287,"threshold":4294967286},"memoryUsageMeasurement":{"level":"USAGE_LEVEL_HIGH","usage":4294967284,"threshold":4294967283},"diskUsageMeasurement":{"level":"USAGE_LEVEL_HIGH","usage":4294967281,"threshold":4294967280},"internetConnectionState":"CONNECTION_STATE_CONNECTED"})j"},
    {"pellis.vantor.GetAnalyticsDataRequest",
     R"j({})j"},
    {"pellis.vantor.AnalyticsChartData",
     R"j({"timestamp":"-1000000000007","cpuUsage":4294967293,"memoryUsage":4294967292,"diskUsage":4294967291,"wifiQuality":4294967290,"wifiConnected":true,"internetConnected":true})j"},
    {"pellis.vantor.GetAnalyticsDataResponse",
     R"j({"items":[{"timestamp":"-1000000000007","cpuUsage":4294967293,"memoryUsage":4294967292,"diskUsage":4294967291,"wifiQuality":4294967290,"wifiConnected":true,"internetConnected":true},{"timestamp":"-8000000000056","cpuUsage":4294967286,"memoryUsage":4294967285,"diskUsage":4294967284,"wifiQuality":4294967283,"wifiConnected":true,"internetConnected":true}]})j"},
    {"ui.AgentFeatureInfo",
     R"j({"features":-7})j"},
    {"ui.AlertDisplayInfo",
     R"j({"incidentId":"t1 \u003c\"\\/\té\u2028😀\u003e","productType":-14,"exemptionUpdateNotification":true,"timestamp":"-4000000000028","companyName":"t5 \u003c\"\\/\té\u2028😀\u003e","logoPath":"t6 \u003c\"\\/\té\u2028😀\u003e","themeColor":"t7 \u003c\"\\/\té\u2028😀\u003e","messageTitle":"t8 \u003c\"\\/\té\u2028😀\u003e","messageBody":"t9 \u003c\"\\/\té\u2028😀\u003e","messageFile":"t10 \u003c\"\\/\té\u2028😀\u003e","messageNonFile":"t11 \u003c\"\\/\té\u2028😀\u003e","messagePeripheral":"t12 \u003c\"\\/\té\u2028😀\u003e","helpUrl":"t13 \u003c\"\\/\té\u2028😀\u003e","iconPath":"t14 \u003c\"\\/\té\u2028😀\u003e","popupType":-105,"popupPlacement":-112,"priority":-119,"exemptionAllowed":true,"feedbackAllowed":true,"feedbackMaxLength":-140,"autoDismissEnabled":true,"autoDismissSeconds":-154,"eventName":"t23 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"ui.EventDisplayInfo",
     R"j({"incidentId":"t1 \u003c\"\\/\té\u2028😀\u003e","productType":-14,"eventType":-21,"timestamp":"-4000000000028","messageTitle":"t5 \u003c\"\\/\té\u2028😀\u003e","messageBody":"t6 \u003c\"\\/\té\u2028😀\u003e","exemptionJustification":"t7 \u003c\"\\/\té\u2028😀\u003e","exemptionJustificationMaxLength":-56,"exemptionAllowed":true,"exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","exemptionStatusText":"t11 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"-12000000000084"})j"},
    {"ui.GetEventsRequest",
     R"j({"minTimestamp":"-1000000000007","maxTimestamp":"-2000000000014"})j"},
    {"ui.GetEventsResponse",
     R"j({"success":true,"hasMore":true,"events":[{"incidentId":"t3 \u003c\"\\/\té\u2028😀\u003e","productType":-28,"eventType":-35,"timestamp":"-6000000000042","messageTitle":"t7 \u003c\"\\/\té\u2028😀\u003e","messageBody":"t8 \u003c\"\\/\té\u2028😀\u003e","exemptionJustification":"t9 \u003c\"\\/\té\u2028😀\u003e","exemptionJustificationMaxLength":-70,"exemptionAllowed":true,"exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","exemptionStatusText":"t13 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"-14000000000098"},{"incidentId":"t15 \u003c\"\\/\té\u2028😀\u003e","productType":-112,"eventType":-119,"timestamp":"-18000000000126","messageTitle":"t19 \u003c\"\\/\té\u2028😀\u003e","messageBody":"t20 \u003c\"\\/\té\u2028😀\u003e","exemptionJustification":"t21 \u003c\"\\/\té\u2028😀\u003e","exemptionJustificationMaxLength":-154,"exemptionAllowed":true,"exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","exemptionStatusText":"t25 \u003c\"\\/\té\u2028😀\u003e","exemptionExpiryTimestamp":"-26000000000182"}],"error":"t27 \u003c\"\\/\té\u2028😀\u003e","incremental":true})j"},
    {"ui.DeleteIncidentsRequest",
     R"j({"incidentId":"t1 \u003c\"\\/\té\u2028😀\u003e","deleteAll":true})j"},
    {"ui.DeleteIncidentsResponse",
     R"j({"success":true})j"},
    {"ui.ExemptionRequest",
     R"j({"incidentId":"t1 \u003c\"\\/\té\u2028😀\u003e","productType":-14,"justification":"t3 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"ui.ExemptionResponse",
     R"j({"success":true,"incidentId":"t2 \u003c\"\\/\té\u2028😀\u003e","exemptionStatus":"EXEMPTION_STATUS_AUTO_GRANTED","exemptionStatusText":"t4 \u003c\"\\/\té\u2028😀\u003e","errorMessage":"t5 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"ui.SetLocaleRequest",
     R"j({"locale":"t1 \u003c\"\\/\té\u2028😀\u003e"})j"},
    {"TrevaneRouter.V4",
     R"j({})j"},
    {"TrevaneRouter.V4.Signature",
     R"j({"timestamp":"18446744073709551614","fingerprint":"t2 \u003c\"\\/\té\u2028😀\u003e","signature":"t3 \u003c\"\\/\té\u2028😀\u003e","version":4294967291})j"},
    {"TrevaneRouter.V4.Message",
     R"j({"seqNum":4294967293,"srcComp":"t9 \u003c\"\\/\té\u2028😀\u003e","dstComp":"t11 \u003c\"\\/\té\u2028😀\u003e","flags":4294967292,"status":4294967291,"srcEp":4294967290,"dstEp":4294967289,"payload":"AP/+","cacheSrcEp":4294967288,"cacheDstEp":4294967287,"srcCompUuid":"t10 \u003c\"\\/\té\u2028😀\u003e","dstCompUuid":"t12 \u003c\"\\/\té\u2028😀\u003e","cacheSrcCompUuid":"t13 \u003c\"\\/\té\u2028😀\u003e","cacheDstCompUuid":"t14 \u003c\"\\/\té\u2028😀\u003e","msgId":4294967294,"signature":{"timestamp":"18446744073709551598","fingerprint":"t18 \u003c\"\\/\té\u2028😀\u003e","signature":"t19 \u003c\"\\/\té\u2028😀\u003e","version":4294967275},"hasSeparatePayload":true,"broadcastName":"t21 \u003c\"\\/\té\u2028😀\u003e"})j"},
  };
  return table;
}

// Compares the schema with the table in both directions: the loop finds types without an entry,
// and the comparison of sizes reveals entries whose type is gone from the schema.
TEST(RenderTable, EveryMessageTypeWithEveryFieldSet) {
  // Declared ahead of the messages because it owns their prototypes and must be destroyed after
  // them.
  gp::DynamicMessageFactory factory(&proto::shared_pool());
  const auto& expected = filled_expected();
  const auto messages = schema_messages();
  EXPECT_EQ(messages.size(), expected.size());
  for (const auto* d : messages) {
    std::unique_ptr<gp::Message> message(factory.GetPrototype(d)->New());
    // A new filler per message starts the counter at 1 again, so the expectation for one type does
    // not depend on which types were filled before it.
    Filler(factory).fill(*message, 0);
    const auto it = expected.find(d->full_name());
    const std::string got = render(d, deterministic_bytes(*message));
    if (it == expected.end()) {
      // Prints the entry in the table's own source form, ready to be pasted. The text should be
      // checked by eye first, since it records what the code does and not what it ought to do.
      ADD_FAILURE() << "no expectation for " << d->full_name() << "\n    {\"" << d->full_name()
                    << "\",\n     R\"j(" << got << ")j\"},";
      continue;
    }
    EXPECT_EQ(got, it->second) << d->full_name();
  }
}


// ---- Hand-made payloads ----------------------------------------------------------------------

std::string varint(std::uint64_t v) {
  // Writes seven bits per byte, lowest group first, with the high bit set on each byte but the
  // last. 300 becomes AC 02: its low seven bits are 2C, plus the high bit, and 2 is left over.
  // Zero still gives one byte, and a value with the top bit set takes ten.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The field number sits above the three bits of the wire type: field 2 with wire type 2 is 12, and
// from field 16 on the tag needs two bytes, 82 01 for field 16. The widening to 64 bits comes
// before the shift, since the largest field number, 536870911, would overflow an int. Nothing is
// checked, so the cases can build field 0 or wire type 7.
std::string tag(int field, int wire_type) {
  return varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire_type));
}
// A varint field. Negative numbers are passed as 64-bit values with the sign carried through, as
// the wire format asks even for int32. Zero is written out too, which lets the cases place a
// default value on the wire that an ordinary writer would omit.
std::string num(int field, std::uint64_t v) { return tag(field, 0) + varint(v); }
// A length-delimited field: text, bytes, a nested message or a map entry, depending on how the
// schema reads it. Calls nest from the inside out, and the length is taken from the finished body.
// With field 2 and the text x the result is 12 01 78. A body holding zero bytes must come as a
// std::string with its length.
std::string len(int field, std::string_view body) {
  return tag(field, 2) + varint(body.size()) + std::string(body);
}
// Shifts the bytes out lowest first, as the wire format orders them, so the result does not depend
// on the byte order of the machine running the test.
std::string fixed64(int field, std::uint64_t v) {
  std::string out = tag(field, 1);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// The four-byte counterpart of fixed64, with wire type 5. The cases use it for fields of other
// types and for unknown ones, to see that it is skipped by its exact width.
std::string fixed32(int field, std::uint32_t v) {
  std::string out = tag(field, 5);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string dbl(int field, double d) {
  std::uint64_t bits = 0;
  // Copies the bit pattern instead of converting the number, so negative zero, NaN and the
  // smallest subnormal reach the wire unchanged. Zero is written as eight zero bytes and not left
  // out.
  std::memcpy(&bits, &d, sizeof bits);
  return fixed64(field, bits);
}
// The body of a map entry: on the wire a map is a list of small messages with the key in field 1
// and the value in field 2. The caller wraps it in len with the map's field number.
std::string entry(std::string_view key, std::string_view value) {
  return len(1, key) + len(2, value);
}
// The body of a Timestamp, with zero parts left out as a proto3 writer leaves them out. Negative
// nanos are widened to 64 bits before the cast, so that the sign fills the ten-byte varint;
// stamp(1, -1) thus gives a value the decoder reads as -1.
std::string stamp(std::int64_t seconds, std::int32_t nanos) {
  std::string out;
  if (seconds != 0) out += num(1, static_cast<std::uint64_t>(seconds));
  if (nanos != 0) out += num(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos)));
  return out;
}

// One hand-made case. The payload is a std::string and not a pointer, because many payloads
// contain zero bytes.
struct Edge {
  const char* what;
  const char* message;  // full name
  std::string payload;
  // The text render should give. Left empty, it makes the test fail and print the actual result;
  // no real expectation is empty, since an empty message already renders as a pair of braces.
  std::string expected;
};

// Incident: 2 id, 3 product_type (enum), 4 user_id, 5 timestamp, 6 action (enum), oneof 7/8
// (event types), 9 confidence (int32), 13 display_incident (bool), 15 parameters (map), oneof
// 16/17/18 (inline_dlp, endpoint_dlp, vantor), 19 product_context (map).
// VantorIncident: 1 application_name, 2 metric_value (double), 4 threshold_value (double),
// 6 device_health {1 cpu double, 4 battery int32, 6 uptime int64}.
std::vector<Edge> edge_cases() {
  // JSON has no number for infinity or NaN, so the mapping writes them as quoted words, which the
  // case for these values pins.
  const double inf = std::numeric_limits<double>::infinity();
  // Some of the doubles below are chosen for their rounding: 9007199254740993 is 2 to the 53rd
  // plus 1, has no exact double and becomes 9007199254740992 already in the literal. Negative zero
  // is printed as -0 while positive zero is omitted, so the test for a default looks at the sign
  // bit as well.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two cases traced. The value FFFFFFFF0000000A given for an int32 keeps its low 32 bits and
  // reads as 10. In the case of wrong wire types every field is skipped except the empty entry of
  // field 15, whose wire type is right, and an entry without key and value becomes an empty name
  // with an empty text. The length 81 00 is 1 written in two bytes and is accepted, whereas the
  // nine-byte length is refused.
  std::vector<Edge> c = {
      {"empty", "pellis.Incident", "",
       R"j({})j"},
      {"defaults on the wire are left out", "pellis.Incident",
       len(2, "") + num(3, 0) + num(9, 0) + num(13, 0) + len(4, ""),
       R"j({})j"},
      {"unknown enumeration values stay numbers", "pellis.Incident",
       num(3, 99) + num(6, static_cast<std::uint64_t>(-1)),
       R"j({"productType":99,"action":-1})j"},
      {"oneof member at its default", "pellis.Incident", num(7, 0),
       R"j({"dlpEventType":"DLP_EVENT_TYPE_UNSPECIFIED"})j"},
      {"two members of one oneof: the last wins", "pellis.Incident", num(7, 1) + num(8, 1000),
       R"j({"vantorEventType":"VANTOR_EVENT_TYPE_HIGH_CPU"})j"},
      {"two members of one oneof, reversed", "pellis.Incident", num(8, 1000) + num(7, 2),
       R"j({"dlpEventType":"DLP_EVENT_TYPE_NETWORK_SENSITIVE_NON_FILE"})j"},
      {"negative int32 and int32 from a 64-bit varint", "pellis.Incident",
       num(9, static_cast<std::uint64_t>(-5)) + len(2, "x") + num(9, 0xFFFFFFFF0000000AULL),
       R"j({"id":"x","confidence":10})j"},
      {"a field given twice: the last wins", "pellis.Incident", len(2, "x") + len(2, "y"),
       R"j({"id":"y"})j"},
      {"fields out of number order", "pellis.Incident", len(4, "u") + len(2, "i") + num(3, 2),
       R"j({"id":"i","productType":"PRODUCT_TYPE_DLP_ENDPOINT","userId":"u"})j"},
      {"bool from a varint of 2", "pellis.Incident", num(13, 2),
       R"j({"displayIncident":true})j"},
      {"map entries keep their order", "pellis.Incident",
       len(15, entry("b", "2")) + len(15, entry("a", "1")) + len(15, entry("c", "3")),
       R"j({"parameters":{"b":"2","a":"1","c":"3"}})j"},
      {"map key given twice: the last value, in the first place", "pellis.Incident",
       len(15, entry("a", "1")) + len(15, entry("b", "2")) + len(15, entry("a", "3")),
       R"j({"parameters":{"a":"3","b":"2"}})j"},
      {"map entries missing key, value, or both", "pellis.Incident",
       len(15, len(1, "k")) + len(15, len(2, "v")) + len(15, ""),
       R"j({"parameters":{"k":"","":""}})j"},
      {"map entry with value before key and an unknown member", "pellis.Incident",
       len(15, len(2, "v") + num(3, 1) + len(1, "k")),
       R"j({"parameters":{"k":"v"}})j"},
      {"two maps split by other fields", "pellis.Incident",
       len(15, entry("p", "1")) + len(19, entry("c", "x")) + len(15, entry("q", "2")),
       R"j({"parameters":{"p":"1","q":"2"},"productContext":{"c":"x"}})j"},
      {"empty nested message", "pellis.Incident", len(16, ""),
       R"j({"inlineDlp":{}})j"},
      {"nested message given twice is merged", "pellis.Incident",
       len(18, len(1, "app")) + len(2, "id") + len(18, dbl(2, 1.5)),
       R"j({"id":"id","vantor":{"applicationName":"app","metricValue":1.5}})j"},
      {"list split by another field", "pellis.Incident",
       len(16, len(5, len(3, "a")) + len(4, "n") + len(5, len(3, "b"))),
       R"j({"inlineDlp":{"applicationName":"n","snippets":[{"detection":"a"},{"detection":"b"}]}})j"},
      {"optional fields at their default are shown", "pellis.Incident",
       len(16, len(2, "")) + len(17, num(1, 0) + len(2, "") + num(5, 0)),
       R"j({"endpointDlp":{"direction":"DIRECTION_UNSPECIFIED","filename":"","policyType":"ENDPOINT_POLICY_TYPE_UNSPECIFIED"}})j"},
      {"wrong wire types are unknown fields", "pellis.Incident",
       num(2, 5) + len(3, "x") + fixed32(4, 1) + fixed64(9, 1) + len(15, "") + num(18, 1),
       R"j({"parameters":{"":""}})j"},
      {"unknown fields of every wire type", "pellis.Incident",
       num(100, 1) + fixed64(101, 2) + len(102, "abc") + fixed32(103, 4) + tag(104, 3) +
           num(1, 5) + tag(104, 4) + len(2, "id"),
       R"j({"id":"id"})j"},
      {"timestamps", "pellis.ExemptionStatusUpdate",
       len(2, stamp(1700000000, 5000000)) + len(10, stamp(-1, 1000)),
       R"j({"timestamp":"2023-11-14T22:13:20.005Z","exemptionExpiryTimestamp":"1969-12-31T23:59:59.000001Z"})j"},
      {"timestamp with nine digits and an empty one", "pellis.ExemptionStatusUpdate",
       len(2, stamp(0, 1)) + len(10, ""),
       R"j({"timestamp":"1970-01-01T00:00:00.000000001Z","exemptionExpiryTimestamp":"1970-01-01T00:00:00Z"})j"},
      {"timestamp limits", "pellis.ExemptionStatusUpdate",
       len(2, stamp(-62135596800, 0)) + len(10, stamp(253402300799, 999999999)),
       R"j({"timestamp":"0001-01-01T00:00:00Z","exemptionExpiryTimestamp":"9999-12-31T23:59:59.999999999Z"})j"},
      {"timestamp seconds beyond the limit", "pellis.ExemptionStatusUpdate",
       len(2, stamp(253402300800, 0)),
       R"j(error: Failed to serialize DynamicMessage to JSON)j"},
      {"timestamp seconds below the limit", "pellis.ExemptionStatusUpdate",
       len(10, stamp(-62135596801, 0)),
       R"j(error: Failed to serialize DynamicMessage to JSON)j"},
      {"timestamp nanos out of range", "pellis.ExemptionStatusUpdate",
       len(2, stamp(1, 1000000000)),
       R"j(error: Failed to serialize DynamicMessage to JSON)j"},
      {"timestamp negative nanos", "pellis.ExemptionStatusUpdate", len(2, stamp(1, -1)),
       R"j(error: Failed to serialize DynamicMessage to JSON)j"},
      {"doubles", "pellis.Incident",
       len(18, dbl(2, 0.1) + dbl(4, 1e30) +
                   len(6, dbl(1, 1e-7) + dbl(2, 5e-324) + dbl(3, 123456789.125) +
                              dbl(5, 9007199254740993.0))),
       R"j({"vantor":{"metricValue":0.1,"thresholdValue":1e+30,"deviceHealth":{"cpuUsagePercent":1e-07,"memoryUsagePercent":4.94065645841247e-324,"diskUsagePercent":123456789.125,"temperatureCelsius":9007199254740992}}})j"},
      {"more doubles", "pellis.Incident",
       len(18, dbl(2, 1e21) + dbl(4, 1e15) + len(6, dbl(1, -2.5) + dbl(2, 1.0 / 3) + dbl(3, 100))),
       R"j({"vantor":{"metricValue":1e+21,"thresholdValue":1e+15,"deviceHealth":{"cpuUsagePercent":-2.5,"memoryUsagePercent":0.33333333333333331,"diskUsagePercent":100}}})j"},
      {"negative zero", "pellis.Incident", len(18, dbl(2, -0.0)),
       R"j({"vantor":{"metricValue":-0}})j"},
      {"positive zero on the wire", "pellis.Incident", len(18, dbl(2, 0.0)),
       R"j({"vantor":{}})j"},
      {"not a number and infinities", "pellis.Incident",
       len(18, dbl(2, nan) + dbl(4, inf) + len(6, dbl(1, -inf))),
       R"j({"vantor":{"metricValue":"NaN","thresholdValue":"Infinity","deviceHealth":{"cpuUsagePercent":"-Infinity"}}})j"},
      {"64-bit integers", "pellis.Incident",
       len(18, len(6, num(6, static_cast<std::uint64_t>(-9223372036854775807LL - 1)))),
       R"j({"vantor":{"deviceHealth":{"uptimeSeconds":"-9223372036854775808"}}})j"},
      {"64-bit unsigned integers", "pellis.ConfigResponse",
       num(3, 18446744073709551615ULL) + num(4, 1) + num(5, 9007199254740993ULL),
       R"j({"brandProfilesVersion":"18446744073709551615","templatesVersion":"1","pellisConfigVersion":"9007199254740993"})j"},
      {"bytes of every length", "pellis.Assets",
       len(1, len(2, len(3, std::string("\xff", 1)))) +
           len(1, len(1, "c") + len(2, len(3, std::string("\xfb\xff", 2)))) +
           len(2, len(2, len(3, std::string("\x00\x10\x83", 3)))),
       R"j({"brandProfile":{"":{"logoData":"/w=="},"c":{"logoData":"+/8="}},"eventConfig":{"":{"iconData":"ABCD"}}})j"},
      {"assets archive bytes", "pellis.AssetsResponse",
       len(1, std::string("\x00\x01\x02\x03\xfc\xfd\xfe\xff", 8)),
       R"j({"assetsData":"AAECA/z9/v8="})j"},
      {"texts: plain ASCII", "pellis.Incident",
       len(2, "abc XYZ 0123 !#$%&'()*+,-./:;=?@[]^_`{|}~"),
       R"j({"id":"abc XYZ 0123 !#$%&'()*+,-./:;=?@[]^_`{|}~"})j"},
      {"defaults on the wire, in number order", "pellis.Incident",
       len(2, "") + num(3, 0) + len(4, "") + num(9, 0) + num(13, 0),
       R"j({})j"},
      {"negative int32", "pellis.Incident", num(9, static_cast<std::uint64_t>(-5)),
       R"j({"confidence":-5})j"},
      {"int32 from a 64-bit varint", "pellis.Incident", num(9, 0xFFFFFFFF0000000AULL),
       R"j({"confidence":10})j"},
      {"optional fields at their default, one oneof member", "pellis.Incident",
       len(17, num(1, 0) + len(2, "") + num(5, 0)),
       R"j({"endpointDlp":{"direction":"DIRECTION_UNSPECIFIED","filename":"","policyType":"ENDPOINT_POLICY_TYPE_UNSPECIFIED"}})j"},
      {"optional text at its default", "pellis.Incident", len(16, len(2, "")),
       R"j({"inlineDlp":{"filename":""}})j"},
      {"unknown fields before, between and after", "pellis.Incident",
       num(100, 1) + len(2, "id") + fixed64(101, 2) + len(102, "abc") + num(3, 1) +
           fixed32(103, 4),
       R"j({"id":"id","productType":"PRODUCT_TYPE_DLP_INLINE"})j"},
      {"list with unknown fields between its elements", "pellis.Incident",
       len(16, len(5, len(3, "a")) + num(99, 1) + len(5, len(3, "b"))),
       R"j({"inlineDlp":{"snippets":[{"detection":"a"},{"detection":"b"}]}})j"},
      {"length in a two-byte form", "pellis.Incident", std::string("\x12\x81\x00x", 4),
       R"j({"id":"x"})j"},
      {"length in a nine-byte form", "pellis.Incident",
       "\x12" + std::string(8, '\x80') + std::string(1, '\0'),
       R"j(error: Failed to decode message to DynamicMessage)j"},
      {"bench frame: 64 bytes of 'p'", "ui.AlertDisplayInfo", std::string(64, 'p'),
       R"j({})j"},
      {"history page", "ui.GetEventsResponse",
       num(1, 1) + len(3, len(1, "a") + num(4, static_cast<std::uint64_t>(-1)) + num(10, 2)) +
           len(3, "") + len(3, len(1, "b") + num(10, 77) + num(12, 1700000000)) + num(5, 1),
       R"j({"success":true,"events":[{"incidentId":"a","timestamp":"-1","exemptionStatus":"EXEMPTION_STATUS_APPROVED"},{},{"incidentId":"b","exemptionStatus":77,"exemptionExpiryTimestamp":"1700000000"}],"incremental":true})j"},
      {"a field number past every declared one", "ui.SetLocaleRequest", num(536870911, 1),
       R"j({})j"},
  };

  // Every code point class that the JSON text escapes, and a few that it does not.
  std::string controls;
  // Appended character by character, because the run begins with the zero byte, at which a string
  // literal would end.
  for (int ch = 0; ch < 0x20; ++ch) controls += static_cast<char>(ch);
  controls += "\x7f\"\\/<>&'=";
  c.push_back({"texts: ASCII controls and specials", "pellis.Incident", len(2, controls),
       R"j({"id":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f\u007f\"\\/\u003c\u003e&'="})j"});
  std::string wide;
  // Mostly the first and last members of escaped ranges with neighbours just outside, so a bound
  // that is off by one shows. U+2060 and U+2064 are escaped while U+2065 is not, and U+206A to
  // U+206F are again. Beyond U+FFFF the escape is a surrogate pair: U+E0001 less 10000 hex is
  // D0001, which splits into DB40 and DC01.
  for (const char* cp :
       {"\xc2\x80", "\xc2\x9f", "\xc2\xa0", "\xc2\xad", "\xd8\x80", "\xd8\x83", "\xd8\x84",
        "\xdb\x9d", "\xdc\x8f", "\xe1\x9e\xb4", "\xe1\x9e\xb5", "\xe2\x80\x8a", "\xe2\x80\x8b",
        "\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x80\xaf", "\xe2\x81\xa0",
        "\xe2\x81\xa4", "\xe2\x81\xa5", "\xe2\x81\xaa", "\xe2\x81\xaf", "\xef\xbb\xbf",
        "\xef\xbf\xb9", "\xef\xbf\xbb", "\xef\xbf\xbc", "\xef\xbf\xbf", "\xf3\xa0\x80\x81",
        "\xf3\xa0\x80\x9f", "\xf3\xa0\x80\xa0", "\xf3\xa0\x81\xbf", "\xf3\xa0\x82\x80",
        "\xf0\x9d\x85\xb3", "\xf0\x9d\x85\xba", "\xf0\x9d\x85\xbb", "\xf4\x8f\xbf\xbf",
        "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xee\x80\x80"}) {
    wide += cp;
    // The space keeps neighbouring characters apart, so a difference can be found by position. One
    // also follows the last character, and the expected text ends with it.
    wide += ' ';
  }
  // Uses a message with a single text field, so the expectation contains nothing but the escaped
  // string.
  c.push_back({"texts: wide code points", "ui.SetLocaleRequest", len(1, wide),
       R"j({"locale":"\u0080 \u009f   \u00ad \u0600 \u0603 ؄ \u06dd \u070f \u17b4 \u17b5   \u200b \u200f \u2028 \u202e   \u2060 \u2064 ⁥ \u206a \u206f \ufeff \ufff9 \ufffb ￼ ￿ \udb40\udc01 󠀟 \udb40\udc20 \udb40\udc7f 󠂀 \ud834\udd73 \ud834\udd7a 𝅻 􏿿 中 😀 ퟿  "})j"});
  // Keys pass through the same escaping as values. Without it the quote in this key would end the
  // member name early and break the JSON text.
  c.push_back({"map keys and values escaped", "pellis.Incident",
               len(15, entry("k\"<\n\xe2\x80\xa8", "v\\\x01")),
       R"j({"parameters":{"k\"\u003c\n\u2028":"v\\\u0001"}})j"});

  // Payloads that do not decode.
  for (const auto& [what, payload] : std::vector<std::pair<const char*, std::string>>{
           {"invalid UTF-8: lone continuation byte", len(2, "a\x80")},
           {"invalid UTF-8: overlong form", len(2, "\xc0\xaf")},
           {"invalid UTF-8: surrogate", len(2, "\xed\xa0\x80")},
           {"invalid UTF-8: past U+10FFFF", len(2, "\xf4\x90\x80\x80")},
           {"invalid UTF-8: cut short", len(2, "\xe4\xb8")},
           {"invalid UTF-8 in a map key", len(15, entry("\xff", "v"))},
           {"invalid UTF-8 in a nested text", len(18, len(1, "\xfe"))},
           {"length past the end", std::string("\x12\x05x", 3)},
           {"varint cut short", std::string("\x18\x80", 2)},
           {"eleven-byte varint", "\x18" + std::string(10, '\x80') + "\x01"},
           {"field number 0", num(0, 1)},
           {"wire type 6", tag(2, 6)},
           {"wire type 7", tag(2, 7)},
           {"end of a group never started", tag(2, 4)},
           {"group never ended", tag(100, 3) + num(1, 1)},
           {"fixed64 cut short", tag(100, 1) + "abc"},
           {"nested message cut short", len(18, std::string("\x0a\x09x", 3))},
           {"tag cut short", std::string("\x80", 1)},
       }) {
    // These cases share a type and an error text, so the list above holds just the name and the
    // bytes. Most break one rule each: C0 AF is an overlong slash, ED A0 80 a surrogate. In the
    // nested case the outer length of 3 is right, but the inner text claims 9 bytes and has one,
    // so the failure must come out of the nested message.
    c.push_back({what, "pellis.Incident", payload,
                 "error: Failed to decode message to DynamicMessage"});
  }
  return c;
}

// Renders each payload by itself and goes on after a mismatch, so one run shows every case that
// changed.
TEST(RenderTable, HandMadePayloads) {
  for (const auto& e : edge_cases()) {
    const auto* d = proto::shared_pool().FindMessageTypeByName(e.message);
    // Ends the test at once, because render would be given a null descriptor if the name in a case
    // were misspelt.
    ASSERT_NE(d, nullptr) << e.message;
    const std::string got = render(d, e.payload);
    // Prints the result as a raw string literal that can be put into the case as its expectation.
    if (e.expected.empty()) {
      ADD_FAILURE() << "no expectation for " << e.what << "\n    R\"j(" << got << ")j\"";
      continue;
    }
    EXPECT_EQ(got, e.expected) << e.what;
  }
}

// Whether an object of the JSON text names a member twice (a reader keeps only one of them).
bool names_a_member_twice(const std::string& text) {
  // One set of names for each object that is open at the moment, the innermost last. The same name
  // in an outer and an inner object is therefore no repetition, and two objects in one list do not
  // affect each other.
  std::vector<std::set<std::string>> open;
  bool twice = false;
  // The parser has to be watched while it reads, because the finished value holds a name once and
  // no longer tells whether the text had it twice. The callback keeps references to the locals
  // above and runs during the parse call alone.
  const nlohmann::json::parser_callback_t note = [&](int, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open.emplace_back();
    if (event == Event::object_end) open.pop_back();
    // Inserting reports whether the name was new. For an object with the members a, b and a again,
    // the third insert fails and sets the flag. A key event comes after the start of its object,
    // so there is a set to look at.
    if (event == Event::key && !open.back().insert(parsed.get<std::string>()).second) twice = true;
    // Returning true tells the parser to keep the value, so watching does not alter the result.
    return true;
  };
  const nlohmann::json parsed = nlohmann::json::parse(text, note);
  // A discarded result counts as a repetition, so that the caller's check fails instead of passing
  // on a text that left no value. Text that is not JSON makes the parse throw before this point.
  return twice || parsed.is_discarded();
}

// A map key given twice on the wire: the library's classes keep the last value, and the log's
// rendering shows the same members (in the place where the key came first), on the direct path
// and on the library's (a payload the direct rendering declines), for text and message values.
TEST(RenderTable, RepeatedMapKeysReadAsTheLibraryHasThem) {
  // In the first map another key stands between the two uses of a, and in the second map the two
  // uses of c are neighbours, so both a lookup among earlier entries and a comparison with the
  // last one are exercised.
  const std::string maps = len(15, entry("a", "1")) + len(15, entry("b", "2")) +
                           len(15, entry("a", "3")) + len(19, entry("c", "x")) +
                           len(19, entry("c", "y"));
  // Field numbers rise from 2 to 15 to 19, which the direct rendering takes on.
  const std::string direct = len(2, "id") + maps;
  const std::string declined = len(4, "u") + len(2, "id") + maps;  // fields out of order
  // Field 5 of NotificationTemplate is a map from text to a message, so the value is itself an
  // encoded EventConfig.
  auto config = [](std::string_view key, const std::string& body) {
    return len(5, len(1, key) + len(2, body));
  };
  // The second value for K sets nothing but field 4. The expected text has no eventConfigId for K,
  // which shows that a repeated map value replaces the first one as a whole, while an ordinary
  // nested message given twice is merged.
  const std::string templates = len(1, "t") + config("K", len(1, "first") + num(5, 1)) +
                                config("L", len(1, "l")) + config("K", len(4, "second"));

  // Parses into a generated class, whose maps are real maps and so keep the last value for a key.
  // It uses EXPECT and not ASSERT because a fatal assertion returns without a value, which a
  // function returning a string cannot do.
  auto library = [](gp::Message&& typed, const std::string& bytes) {
    std::string out;
    EXPECT_TRUE(typed.ParseFromString(bytes));
    EXPECT_TRUE(gp::util::MessageToJsonString(typed, &out).ok());
    return out;
  };
  // The first two payloads differ in the user id placed ahead of the id, which sends the second
  // one down the other path. The third calls render directly, for a map whose values are messages.
  const std::pair<std::string, std::string> cases[] = {
      {ipc_client::describe_ipc_message(1, direct), library(pellis::Incident(), direct)},
      {ipc_client::describe_ipc_message(1, declined), library(pellis::Incident(), declined)},
      {render(pellis::NotificationTemplate::descriptor(), templates),
       library(pellis::NotificationTemplate(), templates)},
  };
  for (const auto& [ours, theirs] : cases) {
    // This has to be checked apart from the comparison below, because parsing the text drops one
    // of two equal names and the values would then compare as equal.
    EXPECT_FALSE(names_a_member_twice(ours)) << ours;
    // Member order aside (the library's maps have none of their own), the same value.
    EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(theirs)) << ours << "\n" << theirs;
  }
  // The comparison above ignores member order, so the exact texts are pinned as well: a stands
  // before b, where it was first seen, but holds 3, its last value.
  EXPECT_EQ(cases[0].first, R"j({"id":"id","parameters":{"a":"3","b":"2"},"productContext":{"c":"y"}})j");
  // The user id came first on the wire and is shown after the id, so this path restores the order
  // of the field numbers.
  EXPECT_EQ(cases[1].first,
            R"j({"id":"id","userId":"u","parameters":{"a":"3","b":"2"},"productContext":{"c":"y"}})j");
  // K keeps its place ahead of L although its final value arrived after L on the wire.
  EXPECT_EQ(cases[2].first,
            R"j({"templateId":"t","eventConfigs":{"K":{"customDisplayName":"second"},"L":{"eventConfigId":"l"}}})j");
}

// Payloads of every kind above, damaged at random (bits flipped, cut, spliced, parts repeated):
// whatever the direct rendering takes on must read exactly as the library's printer has it after
// a parse, and what it calls cut short must be what the library cannot decode either.
TEST(RenderTable, DirectRenderingAgreesWithTheLibraryOnDamagedPayloads) {
  // Declared first and so destroyed last, after the messages created from it in both loops.
  gp::DynamicMessageFactory factory(&proto::shared_pool());
  // Starting payloads with their types: the filled messages bring well-formed data for the whole
  // schema, the hand-made ones bring forms that random damage would seldom produce.
  std::vector<std::pair<const gp::Descriptor*, std::string>> corpus;
  for (const auto* d : schema_messages()) {
    std::unique_ptr<gp::Message> message(factory.GetPrototype(d)->New());
    Filler(factory).fill(*message, 0);
    corpus.emplace_back(d, deterministic_bytes(*message));
  }
  for (const auto& e : edge_cases()) {
    corpus.emplace_back(proto::shared_pool().FindMessageTypeByName(e.message), e.payload);
  }
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure comes
  // back on the next run. A change to the corpus or to the order of the draws gives other
  // payloads.
  std::mt19937_64 rng(7);
  // Gives a number from 0 to n - 1, and n must not be 0. A plain remainder is used because the
  // standard distributions may give different numbers on different libraries; its slight
  // unevenness does not matter here.
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int direct = 0;
  int mismatches = 0;
  // Stops after five mismatches, since one error in the rendering tends to show up in many
  // payloads and the output would grow without telling more.
  for (int round = 0; round < 60000 && mismatches < 5; ++round) {
    // The binding copies the pair, so the damage below stays in this round and the corpus remains
    // as it was built.
    auto [d, bytes] = corpus[pick(corpus.size())];
    // Zero to three changes per round, so about a quarter of the payloads go through undamaged.
    // The loop ends when the payload has become empty, because pick cannot draw a position from
    // nothing.
    for (std::size_t m = pick(4); m > 0 && !bytes.empty(); --m) {
      switch (pick(6)) {
        case 0: bytes[pick(bytes.size())] ^= static_cast<char>(1U << pick(8)); break;
        // The new length is below the old one, so this does cut, possibly down to nothing.
        case 1: bytes.resize(pick(bytes.size())); break;
        case 2: bytes[pick(bytes.size())] = static_cast<char>(rng()); break;
        case 3: {
          const auto& other = corpus[pick(corpus.size())].second;
          if (!other.empty()) {
            // Inserts up to 19 bytes from another entry, which may belong to another type. The
            // position may be the very end, hence the one added to the size. An empty entry has no
            // starting position to draw and is passed over.
            bytes.insert(pick(bytes.size() + 1), other.substr(pick(other.size()), pick(20)));
          }
          break;
        }
        case 4: bytes.erase(pick(bytes.size()), pick(8)); break;
        // Appends up to 29 bytes of the payload's own content, which tends to yield repeated
        // fields and map keys. The piece is a string of its own, so growing the payload does not
        // disturb it.
        case 5: bytes += bytes.substr(pick(bytes.size()), pick(30)); break;
      }
    }
    std::string ours;
    const auto outcome = proto::detail::render_wire_json(d, bytes, ours);
    // Declining makes no statement about the payload, so there is nothing to compare. The rounds
    // that get past this line are counted, for the check at the end.
    if (outcome == proto::detail::WireRendering::Declined) continue;
    ++direct;
    std::unique_ptr<gp::Message> parsed(factory.GetPrototype(d)->New());
    // The library's parse is the yardstick for both remaining outcomes, so it is made before they
    // are told apart.
    const bool parses = parsed->ParseFromString(bytes);
    // A dynamic message keeps a map key given twice twice; a parsed map holds it once (see
    // RepeatedMapKeysReadAsTheLibraryHasThem).
    if (parses) proto::detail::keep_last_map_values(*parsed);
    std::string theirs;
    // A payload can parse and still not print, for instance when a Timestamp is out of range. Both
    // steps must succeed for the library to count as having a text.
    const bool ok = parses && gp::util::MessageToJsonString(*parsed, &theirs).ok();
    // Cut short is a firm statement that the payload cannot be decoded, so a successful parse
    // contradicts it. No text is compared in that case, whatever ours may hold by then.
    if (outcome == proto::detail::WireRendering::CutShort) {
      if (parses) {
        ++mismatches;
        ADD_FAILURE() << d->full_name() << ": called cut short, but the library decodes it";
      }
      continue;
    }
    // Here the direct rendering has claimed a result, so it is wrong both when the text differs
    // and when the library refuses the payload.
    if (!ok || theirs != ours) {
      ++mismatches;
      std::string hex;
      // The loop variable is unsigned, so bytes from 80 up print as two digits and not as negative
      // numbers.
      for (unsigned char ch : bytes) hex += fmt::format("{:02x} ", ch);
      ADD_FAILURE() << d->full_name() << " [" << hex << "]\n library: "
                    << (ok ? theirs : "<fails>") << "\n direct:  " << ours;
    }
  }
  // Guards against a test that passes without comparing anything: if the direct rendering began to
  // decline nearly all payloads, no mismatch could arise, but this count would fall. Leaving the
  // loop early after five mismatches can make it fail too.
  EXPECT_GT(direct, 10000);  // the damage leaves many payloads that still decode
}

// The credentials message goes through the token masking: texts written back as the masked line
// has them, every text under a name holding "token" replaced by its length in bytes.
TEST(RenderTable, CredentialsWithMaskedTokens) {
  // PortalAuthInfo: 1 user_id, 2 device_id, 3 access_token, 4 pellis_portal, 5 features (int32),
  // 6 agent_identity_token, 7 session_id (uint32).
  std::string controls;
  // Control characters for the masked line, zero byte included, built in the same way as for the
  // unmasked cases.
  for (int ch = 0; ch < 0x20; ++ch) controls += static_cast<char>(ch);
  // With the 32 controls, the nine ASCII bytes and 18 bytes of longer characters the text has 59
  // bytes, the number in the expected mask for accessToken. The same text under userId shows the
  // other escaping of this line: controls below 20 hex are escaped, but DEL, the angle brackets
  // and U+2028 are written as they are.
  controls += "\x7f\"\\/<>&'=\xc2\x80\xc2\xad\xe2\x80\xa8\xef\xbb\xbf\xf3\xa0\x80\x81\xf0\x9f\x98\x80";
  // Further points pinned here: an empty token is left out like any default and gets no mask; the
  // length counts bytes, so one three-byte character gives 3; a token field with the wrong wire
  // type is ignored as unknown; and a failed decode gives a fixed line that contains nothing of
  // the payload.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "{}"},
      {len(1, "") + num(5, 0) + num(7, 0), "{}"},
      {len(1, controls) + len(3, controls) + len(4, "https://t.example/<a>") +
           num(5, static_cast<std::uint64_t>(-3)) + len(6, "\xe4\xb8\xad") + num(7, 4294967295U),
       R"j({"userId":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)j" "\x7f" R"j(\"\\/<>&'=)j"
           "\xc2\x80\xc2\xad\xe2\x80\xa8\xef\xbb\xbf\xf3\xa0\x80\x81\xf0\x9f\x98\x80"
           R"j(","accessToken":"***(59 chars)","pellisPortal":"https://t.example/<a>",)j"
           R"j("features":-3,"agentIdentityToken":"***(3 chars)","sessionId":4294967295})j"},
      {len(3, "") + len(6, "x") + len(2, "d"),
       R"j({"deviceId":"d","agentIdentityToken":"***(1 chars)"})j"},
      {len(2, "d") + len(2, "e") + num(99, 1), R"j({"deviceId":"e"})j"},
      {num(3, 5) + len(100, "abc") + len(1, "u"), R"j({"userId":"u"})j"},
      {len(3, "a\xff"), "<decode failed: Failed to decode message to DynamicMessage>"},
      {len(1, "abc").substr(0, 3), "<decode failed: Failed to decode message to DynamicMessage>"},
  };
  for (const auto& [payload, expected] : cases) {
    // The first argument is the message type number, here the one under which the payload is read
    // as PortalAuthInfo. Both the decoding and the masking happen inside this call.
    const std::string got = ipc_client::describe_ipc_message(4, payload);
    // The payload is shown in hex on failure, since it contains control characters and invalid
    // UTF-8 that a terminal would not print.
    std::string hex;
    for (unsigned char ch : payload) hex += fmt::format("{:02x} ", ch);
    if (expected.empty()) {
      ADD_FAILURE() << "no expectation for [" << hex << "]\n    R\"j(" << got << ")j\"";
      continue;
    }
    EXPECT_EQ(got, expected) << hex;
  }
}

// Credentials made at random (texts with every kind of character, fields left out, given twice,
// out of order, cut short): the masked line agrees with masking the library's JSON text.
TEST(RenderTable, MaskedCredentialsAgreeWithMaskingTheLibraryText) {
  const auto* d = proto::shared_pool().FindMessageTypeByName("pellis.vantor.PortalAuthInfo");
  // Checked once ahead of the loop, because the descriptor is used in each round to create the
  // message.
  ASSERT_NE(d, nullptr);
  gp::DynamicMessageFactory factory(&proto::shared_pool());
  // A fixed seed again, so the same credentials are made on each run and a reported payload can be
  // found again.
  std::mt19937_64 rng(11);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The pieces cover JSON specials, controls, characters of two, three and four bytes, and a lone
  // FF, which makes the text invalid UTF-8 and so the decode fail. The zero byte needs an explicit
  // length. The word token appears as a value to show that masking goes by the field's name and
  // not by its content.
  const std::vector<std::string> pieces = {"a", "Z", "\"", "\\", "\n", std::string(1, '\0'),
                                           "\x1f", "\x7f", "<", "\xc3\xa9", "\xe2\x80\xa8",
                                           "\xf0\x9f\x98\x80", "\xff", "/", "token"};
  int mismatches = 0;
  for (int round = 0; round < 20000 && mismatches < 5; ++round) {
    std::string payload;
    // Up to eight fields in random order, so repeated and out-of-order fields arise without
    // special handling, and with no draw at all the payload is empty.
    for (std::size_t n = pick(9); n > 0; --n) {
      // Draws 1 to 8. The first seven are the message's fields, and 8 serves as an unknown one.
      const int field = 1 + static_cast<int>(pick(8));
      if (field == 5 || field == 7) {
        // About a third of the numbers use all 64 bits, which tests the reduction to 32 bits for
        // both the signed and the unsigned field. The others are small, and a 0 among them has to
        // be left out of the text.
        payload += num(field, pick(3) == 0 ? rng() : pick(1000));
      } else {
        std::string text;
        // Up to five pieces, possibly none, so empty texts occur as well.
        for (std::size_t k = pick(6); k > 0; --k) text += pieces[pick(pieces.size())];
        payload += len(field, text);
      }
    }
    // About one payload in ten is cut. The cut may fall between two fields, in which case the rest
    // is still a valid message.
    if (pick(10) == 0 && !payload.empty()) payload.resize(pick(payload.size()));

    std::string expected;
    std::unique_ptr<gp::Message> parsed(factory.GetPrototype(d)->New());
    std::string library;
    // What the library cannot decode must give the failure line, so both sides are compared in
    // that case too.
    if (!parsed->ParseFromString(payload)) {
      expected = "<decode failed: Failed to decode message to DynamicMessage>";
    } else {
      ASSERT_TRUE(gp::util::MessageToJsonString(*parsed, &library).ok());
      // The ordered type keeps the members as the library printed them. The plain json type sorts
      // them by name, and its text could not be compared with the log line.
      auto value = nlohmann::ordered_json::parse(library);
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key = it.key();
        // Lower-cased so that the capital T in accessToken matches. The cast to unsigned char is
        // needed because tolower is undefined for negative values other than EOF.
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The message is flat, so looking at the top level is enough. Numbers keep their value
        // whatever their name, because a mask replaces texts alone.
        if (key.find("token") != std::string::npos && it->is_string()) {
          *it = fmt::format("***({} chars)", it->get_ref<const std::string&>().size());
        }
      }
      expected = value.dump();
    }
    const std::string got = ipc_client::describe_ipc_message(4, payload);
    if (got != expected) {
      ++mismatches;
      std::string hex;
      for (unsigned char ch : payload) hex += fmt::format("{:02x} ", ch);
      ADD_FAILURE() << "[" << hex << "]\n expected: " << expected << "\n got:      " << got;
    }
  }
}

// ---- Payloads too dear to decode -------------------------------------------------------------

const std::string kNotRendered = "<not rendered: more than 100000 fields to decode>";

// The largest frames of a few bytes per field that the direct rendering declines are left out of
// the log rather than parsed (each would cost seconds and hundreds of megabytes), whatever makes
// them dear: list elements, map entries, unknown fields or groups, or a lenient encoding in front
// (a tag written in five bytes) that the direct rendering refuses at once.
TEST(RenderTable, FramesTooDearToDecodeAreNotRendered) {
  // The expected line spells the number out, so a change of the constant ends the test here, with
  // a clearer cause than a mismatch in each frame.
  ASSERT_EQ(proto::detail::kMaxParsedFields, 100000U);
  // A quarter of the largest frame a reader takes: still several times the limit in every shape.
  const std::size_t bytes = (ipc_client::MAX_MESSAGE_SIZE - 1) / 4;
  // The payloads and their type numbers come from a shared fixture; the size given here is what
  // each shape is asked to fill.
  auto frames = fixtures::costly_frames(bytes);
  // The first five bytes are a tag with the value 8, meaning field 1 as a varint, padded with
  // empty continuation bytes, and the sixth is its value 1. The rest is six bytes shorter, which
  // keeps this frame at the size of the others.
  frames.push_back({"over-long tag in front", 24,
                    std::string("\x88\x80\x80\x80\x00\x01", 6) +
                        fixtures::costly_frames(bytes - 6)[0].payload});
  for (const auto& frame : frames) {
    const std::string text = ipc_client::describe_ipc_message(frame.type, frame.payload);
    // Compares inside EXPECT_TRUE and prints 80 characters at most. EXPECT_EQ would put the whole
    // text into the failure message, which for a frame rendered by mistake could be very large.
    EXPECT_TRUE(text == kNotRendered) << frame.shape << ": " << text.substr(0, 80);
  }
  // The typed functions share the rendering and pass the bound on as an error of its kind.
  const auto* d = proto::shared_pool().FindMessageTypeByName("ui.GetEventsResponse");
  // The first shape is made for this message type. The field bound holds in this function as well,
  // so callers other than the log get it too.
  const auto text = proto::detail::binary_to_json(d, frames[0].payload);
  // Must end the test on failure, because the next line reads the error, which exists only when
  // there is no text.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), base::Code::ResourceExhausted);
}

// Up to the limit a declined payload still reads as the library has it; one field more is not
// rendered. Empty list elements, two bytes each, the last field out of number order.
TEST(RenderTable, DeclinedPayloadsUpToTheFieldLimitStillRender) {
  // At two bytes per field the payload size sets the count: 200000 bytes make 100000 fields,
  // exactly the limit, and two bytes more make 100001.
  const std::size_t limit = proto::detail::kMaxParsedFields;
  const std::string at_limit = fixtures::costly_frames(2 * limit)[0].payload;
  const std::string past_limit = fixtures::costly_frames(2 * limit + 2)[0].payload;
  // Pins the size the fixture delivers. If it rounded the size, both payloads could fall on the
  // same side of the limit and the test would show nothing about the bound.
  ASSERT_EQ(at_limit.size(), 2 * limit);
  ASSERT_EQ(past_limit.size(), 2 * limit + 2);

  ui::GetEventsResponse typed;
  ASSERT_TRUE(typed.ParseFromString(at_limit));
  // Confirms the count independently of the code under test: 99999 list elements plus the one
  // field that stands out of order.
  ASSERT_EQ(static_cast<std::size_t>(typed.events_size()) + 1, limit);
  std::string library;
  ASSERT_TRUE(gp::util::MessageToJsonString(typed, &library).ok());
  // The type number 24 stands for the message parsed above. Equality is tested without printing,
  // since both texts are very long.
  EXPECT_TRUE(ipc_client::describe_ipc_message(24, at_limit) == library);
  // The bound is exact: the same shape with a single field more is replaced by the fixed line and
  // not rendered in part.
  const std::string text = ipc_client::describe_ipc_message(24, past_limit);
  EXPECT_TRUE(text == kNotRendered) << text.substr(0, 80);
}

// The count stands for the parse's work, so it must miss nothing the parser reads (nested
// messages, map entries, unknown groups, lenient encodings) and may stop only where the parser
// fails too.
TEST(RenderTable, CountsEveryFieldAParseReads) {
  // A count case: the expected number follows from reading the payload by hand, one for each tag
  // that opens a field at any depth, with the end of a group not counted.
  struct Count {
    const char* what;
    const char* message;
    std::string payload;
    std::size_t expected;
  };
  // Field 5 as a group. The end tag has to carry the same field number as the start, which is why
  // the two are built as a pair.
  const std::string group_start = tag(5, 3);
  const std::string group_end = tag(5, 4);
  // Traced: the first map entry counts 5 (the entry, its key, its value and two fields in the
  // value), the second 2 (the entry and its key), together 7. The nested groups count 4: two
  // starts and two numbers. A broken field counts once its tag has been read, so a text followed
  // by a length past the end gives 2, and the number after it is not reached.
  const Count cases[] = {
      {"empty", "pellis.Incident", "", 0},
      {"flat fields, one given twice", "pellis.Incident", len(2, "x") + num(3, 1) + len(2, "y"), 3},
      {"nested messages", "pellis.Incident",
       len(18, len(1, "app") + len(6, num(6, 5) + num(4, 1))), 5},
      {"map entries with message values", "pellis.NotificationTemplate",
       len(5, len(1, "K") + len(2, len(1, "x") + num(5, 1))) + len(5, len(1, "L")), 7},
      {"an unknown field is kept whole", "ui.AlertDisplayInfo", len(5, num(1, 1) + num(1, 1)), 1},
      {"a text is not searched", "pellis.Incident", len(2, len(3, "") + len(3, "")), 1},
      {"unknown groups, nested", "ui.AlertDisplayInfo",
       group_start + num(1, 1) + group_start + group_end + group_end + num(2, 1), 4},
      {"wrong wire type on a message field", "pellis.Incident", num(18, 1) + fixed32(18, 1), 2},
      {"over-long tag and length", "ui.GetEventsResponse",
       std::string("\x88\x80\x80\x80\x00\x01\x9a\x00\x80\x00", 10), 2},
      {"stops at a wire type that does not exist", "pellis.Incident",
       len(2, "x") + std::string("\x0f", 1) + num(3, 1), 2},
      {"stops at a length past the end", "pellis.Incident",
       len(2, "x") + std::string("\x12\x05x", 3) + num(3, 1), 2},
      {"stops at a group that never ends", "ui.AlertDisplayInfo", group_start + num(1, 1), 2},
      {"stops at an end without a group", "ui.AlertDisplayInfo",
       num(1, 1) + group_end + num(2, 1), 1},
  };
  for (const auto& c : cases) {
    const auto* d = proto::shared_pool().FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    // The limit of 1000 lies far above the cases, so what ends a count here is the payload and not
    // the limit.
    EXPECT_EQ(proto::detail::count_parsed_fields(d, c.payload, 1000), c.expected) << c.what;
  }
  // Counting stops just past the limit.
  const auto* d = proto::shared_pool().FindMessageTypeByName("ui.GetEventsResponse");
  // Ten empty list elements of two bytes each, and so ten fields.
  std::string many;
  for (int i = 0; i < 10; ++i) many += len(3, "");
  // The result is one more than the limit and not the true total, which is enough for the caller
  // to see that the limit was passed and saves reading the rest.
  EXPECT_EQ(proto::detail::count_parsed_fields(d, many, 3), 4U);
  // With the limit equal to the number of fields the count is exact, so a payload right at the
  // limit can be told from one beyond it.
  EXPECT_EQ(proto::detail::count_parsed_fields(d, many, 10), 10U);
}

}  // namespace
