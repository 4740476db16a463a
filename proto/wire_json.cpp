#include "proto/wire_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>

namespace proto::detail {

namespace {

namespace gp = google::protobuf;

// Deeper than this, the library's way decides (its printer has a depth limit of its own).
constexpr int kMaxDepth = 32;

enum class Kind : std::uint8_t {
  Unknown,      // no field of this number
  Unsupported,  // a field whose kind this renderer leaves to the library
  String,
  Bytes,
  Bool,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Double,
  Enum,
  Message,
  Timestamp,
  Map,
};

enum WireType : int { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Layout;

struct Field {
  Kind kind = Kind::Unknown;
  int wire_type = 0;
  bool repeated = false;
  // A singular field without presence: its default value is not shown.
  bool implicit = false;
  // Index of the real oneof it belongs to, or -1.
  int oneof = -1;
  // "jsonName": ready to append.
  std::string prefix;
  const gp::EnumDescriptor* enum_type = nullptr;
  // The nested message's layout (for a map, the value's, when the value is a message).
  const Layout* message = nullptr;
  Kind map_value = Kind::Unknown;
};

struct Layout {
  std::vector<Field> by_number;  // indexed by field number
  bool declines = false;

  const Field* find(std::uint32_t number) const {
    return number < by_number.size() ? &by_number[number] : nullptr;
  }
};

void append_escaped(std::string& out, std::string_view text);
bool append_escaped_checked(std::string& out, std::string_view text);

bool is_timestamp(const gp::Descriptor* d) { return d->full_name() == "google.protobuf.Timestamp"; }
bool is_well_known(const gp::Descriptor* d) {
  return d->full_name().compare(0, 16, "google.protobuf.") == 0;
}

int wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::Bool:
    case Kind::Int32:
    case Kind::UInt32:
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::Enum: return kVarint;
    case Kind::Double: return kFixed64;
    default: return kLengthDelimited;
  }
}

Kind scalar_kind(const gp::FieldDescriptor* f) {
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_STRING: return Kind::String;
    case gp::FieldDescriptor::TYPE_BYTES: return Kind::Bytes;
    case gp::FieldDescriptor::TYPE_BOOL: return Kind::Bool;
    case gp::FieldDescriptor::TYPE_INT32: return Kind::Int32;
    case gp::FieldDescriptor::TYPE_UINT32: return Kind::UInt32;
    case gp::FieldDescriptor::TYPE_INT64: return Kind::Int64;
    case gp::FieldDescriptor::TYPE_UINT64: return Kind::UInt64;
    case gp::FieldDescriptor::TYPE_DOUBLE: return Kind::Double;
    case gp::FieldDescriptor::TYPE_ENUM: return Kind::Enum;
    default: return Kind::Unsupported;  // floats, fixed and zigzag integers, groups
  }
}

// Layouts of every message rendered so far, built once per message type and never changed
// afterwards; nested layouts are linked, so one look-up under the lock serves a whole message.
class Layouts {
 public:
  const Layout* get(const gp::Descriptor* d) {
    std::lock_guard lock(mutex_);
    return build(d);
  }

 private:
  const Layout* build(const gp::Descriptor* d) {
    auto [it, inserted] = layouts_.try_emplace(d);
    if (!inserted) return it->second.get();
    it->second = std::make_unique<Layout>();
    // Registered before its fields are filled, so a type that contains itself ends here.
    Layout* layout = it->second.get();
    int highest = 0;
    for (int i = 0; i < d->field_count(); ++i) highest = std::max(highest, d->field(i)->number());
    // Sparse numbering is not worth a table: such a message goes the library's way.
    if (highest > 4096) {
      layout->declines = true;
      return layout;
    }
    layout->by_number.resize(static_cast<std::size_t>(highest) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      Field& field = layout->by_number[static_cast<std::size_t>(f->number())];
      field.repeated = f->is_repeated();
      field.implicit = !f->is_repeated() && !f->has_presence();
      if (const auto* oneof = f->real_containing_oneof()) field.oneof = oneof->index();
      field.prefix = "\"";
      append_escaped(field.prefix, f->json_name());
      field.prefix += "\":";
      field.kind = classify(f, field);
      if (field.oneof >= 64) field.kind = Kind::Unsupported;
      field.wire_type = wire_type_of(field.kind);
    }
    return layout;
  }

  Kind classify(const gp::FieldDescriptor* f, Field& field) {
    if (f->is_map()) {
      const auto* key = f->message_type()->map_key();
      const auto* value = f->message_type()->map_value();
      if (key->type() != gp::FieldDescriptor::TYPE_STRING) return Kind::Unsupported;
      if (value->type() == gp::FieldDescriptor::TYPE_STRING) {
        field.map_value = Kind::String;
      } else if (value->type() == gp::FieldDescriptor::TYPE_MESSAGE &&
                 !is_well_known(value->message_type())) {
        field.map_value = Kind::Message;
        field.message = build(value->message_type());
      } else {
        return Kind::Unsupported;
      }
      return Kind::Map;
    }
    if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      if (is_timestamp(f->message_type())) return Kind::Timestamp;
      if (is_well_known(f->message_type())) return Kind::Unsupported;
      field.message = build(f->message_type());
      return Kind::Message;
    }
    const Kind kind = scalar_kind(f);
    // Lists of numbers may come packed or not; the schema has none, so they stay with the library.
    if (f->is_repeated() && kind != Kind::String && kind != Kind::Bytes) return Kind::Unsupported;
    if (kind == Kind::Enum) field.enum_type = f->enum_type();
    return kind;
  }

  std::mutex mutex_;
  std::unordered_map<const gp::Descriptor*, std::unique_ptr<Layout>> layouts_;
};

Layouts& layouts() {
  static Layouts* const instance = new Layouts();  // lives as long as the process
  return *instance;
}

// ---- Text ------------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, std::uint32_t unit) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
                        kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  out.append(text, sizeof text);
}

// Code points written as escapes although JSON does not require it: characters that are
// invisible or change how text around them reads (and, below U+00A0, the controls, the quote,
// the backslash and the angle brackets, so the text is also safe inside HTML).
bool escaped_wide(std::uint32_t cp) {
  switch (cp) {
    case 0x00ad: case 0x06dd: case 0x070f: case 0x17b4: case 0x17b5:
    case 0xfeff: case 0xfff9: case 0xfffa: case 0xfffb:
      return true;
    default:
      return (cp >= 0x0600 && cp <= 0x0603) || (cp >= 0x200b && cp <= 0x200f) ||
             (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
             (cp >= 0x206a && cp <= 0x206f) || cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f) ||
             (cp >= 0x1d173 && cp <= 0x1d17a);
  }
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    append_u16(out, cp);
  } else {
    const std::uint32_t v = cp - 0x10000;
    append_u16(out, 0xd800 + (v >> 10));
    append_u16(out, 0xdc00 + (v & 0x3ff));
  }
}

bool needs_care(unsigned char c) {
  return c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>';
}

// Appends `text` escaped for a JSON string; false when it is not valid UTF-8 (no overlong forms,
// no surrogates, nothing past U+10FFFF), which the library's parser refuses.
bool append_escaped_checked(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* plain = p;
    while (p < end && !needs_care(*p)) ++p;
    out.append(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(p - plain));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: append_u16(out, c); break;  // other controls, DEL, < and >
      }
      ++p;
      continue;
    }
    std::uint32_t cp = 0;
    int more = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      cp = c & 0x1f;
      more = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      cp = c & 0x0f;
      more = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      cp = c & 0x07;
      more = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const unsigned char b = p[i];
      if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < 0xa0 || escaped_wide(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(more + 1));
    }
    p += more + 1;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  (void)append_escaped_checked(out, text);
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  out.reserve(out.size() + (n + 2) / 3 * 4 + 2);
  out += '"';
  for (; n >= 3; n -= 3, p += 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16;
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    out.append(quad, 4);
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          '='};
    out.append(quad, 4);
  }
  out += '"';
}

void append_double(std::string& out, std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    out += gp::SimpleDtoa(value);
  }
}

// ---- Wire ------------------------------------------------------------------------------------

class Reader {
 public:
  // `cut` is set when a read runs past the end: the bytes were cut short, which no parser
  // accepts.
  Reader(std::string_view bytes, bool& cut)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()),
        cut_(cut) {}

  bool done() const { return p_ == end_; }

  // At most ten bytes, the tenth holding only the top bit of the value.
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return cut_short();
      const unsigned char b = *p_++;
      if (i == 9 && b > 1) return false;
      value |= std::uint64_t{b & 0x7fU} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // A tag in its shortest form with a field number above 0 and a wire type this renderer reads
  // (no groups).
  bool tag(std::uint32_t& number, int& wire_type) {
    const unsigned char* start = p_;
    std::uint64_t value = 0;
    if (!varint(value) || value > 0xffffffffU || p_ - start > 5) return false;
    if (p_ - start > 1 && p_[-1] == 0) return false;
    number = static_cast<std::uint32_t>(value >> 3);
    wire_type = static_cast<int>(value & 7);
    return number != 0 && (wire_type == kVarint || wire_type == kFixed64 ||
                           wire_type == kLengthDelimited || wire_type == kFixed32);
  }

  bool fixed64(std::uint64_t& value) {
    if (end_ - p_ < 8) return cut_short();
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p_[i];
    p_ += 8;
    return true;
  }

  // A length in its shortest form (the parser reads at most five bytes for it) that fits.
  bool length_delimited(std::string_view& body) {
    const unsigned char* start = p_;
    std::uint64_t size = 0;
    if (!varint(size) || p_ - start > 5 || (p_ - start > 1 && p_[-1] == 0)) return false;
    if (size > static_cast<std::uint64_t>(end_ - p_)) return cut_short();
    body = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(size));
    p_ += size;
    return true;
  }

  bool skip(int wire_type) {
    std::uint64_t ignored = 0;
    std::string_view body;
    switch (wire_type) {
      case kVarint: return varint(ignored);
      case kFixed64: return fixed64(ignored);
      case kLengthDelimited: return length_delimited(body);
      case kFixed32:
        if (end_ - p_ < 4) return cut_short();
        p_ += 4;
        return true;
      default: return false;
    }
  }

 private:
  bool cut_short() {
    cut_ = true;
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool& cut_;
};

bool render_message(const Layout& layout, std::string_view bytes, std::string& out, int depth,
                    bool& cut);

bool render_timestamp(std::string_view bytes, std::string& out, bool& cut) {
  Reader r(bytes, cut);
  std::uint64_t seconds = 0;
  std::uint64_t nanos = 0;
  std::uint32_t last = 0;
  while (!r.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (!r.tag(number, wire_type) || number <= last || number > 2 || wire_type != kVarint) {
      return false;
    }
    last = number;
    if (!r.varint(number == 1 ? seconds : nanos)) return false;
  }
  const auto s = static_cast<std::int64_t>(seconds);
  const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(nanos));
  // Out of range: the library's printer refuses it, with its own error.
  if (s < -62135596800LL || s > 253402300799LL || n < 0 || n > 999999999) return false;
  gp::Timestamp timestamp;
  timestamp.set_seconds(s);
  timestamp.set_nanos(n);
  out += '"';
  out += gp::util::TimeUtil::ToString(timestamp);
  out += '"';
  return true;
}

// The entries of the map being written. A parsed map holds one value per key, the last one
// given, so an entry whose key came earlier in the same map takes that entry's place instead of
// adding a second member: `{"a":"1","b":"2","a":"3"}` on the wire reads `{"a":"3","b":"2"}`.
class MapEntries {
 public:
  // Each entry's text is appended here, then handed to `add`.
  std::string& text() { return text_; }

  // The entry of `key` whose text starts at `begin` of `text()` and runs to its end.
  void add(std::string_view key, std::size_t begin) {
    const Entry entry{key, begin, text_.size()};
    if (index_.empty() && entries_.size() < kScanned) {
      for (Entry& earlier : entries_) {
        if (earlier.key == key) {
          earlier = entry;
          return;
        }
      }
    } else {
      if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
      }
      auto [it, inserted] = index_.try_emplace(key, entries_.size());
      if (!inserted) {
        entries_[it->second] = entry;
        return;
      }
    }
    entries_.push_back(entry);
  }

  // Writes the entries, comma-separated, and starts over.
  void flush(std::string& out) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out += ',';
      out.append(text_, entries_[i].begin, entries_[i].end - entries_[i].begin);
    }
    text_.clear();
    entries_.clear();
    index_.clear();
  }

 private:
  // Up to this many entries a key is looked for one by one; beyond, through the index.
  static constexpr std::size_t kScanned = 8;
  struct Entry {
    std::string_view key;  // the key's bytes as given (a view into the payload)
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::string text_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

bool render_map_entry(const Field& field, std::string_view bytes, MapEntries& entries, int depth,
                      bool& cut) {
  std::string& out = entries.text();
  const std::size_t begin = out.size();
  Reader r(bytes, cut);
  std::string_view key;
  std::string_view value;
  bool has_value = false;
  std::uint32_t last = 0;
  while (!r.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (!r.tag(number, wire_type) || number <= last || number > 2 ||
        wire_type != kLengthDelimited) {
      return false;
    }
    last = number;
    if (!r.length_delimited(number == 1 ? key : value)) return false;
    has_value = has_value || number == 2;
  }
  out += '"';
  if (!append_escaped_checked(out, key)) return false;
  out += "\":";
  if (field.map_value == Kind::String) {
    out += '"';
    if (!append_escaped_checked(out, value)) return false;
    out += '"';
  } else if (!has_value || !render_message(*field.message, value, out, depth + 1, cut)) {
    return false;
  }
  entries.add(key, begin);
  return true;
}

// One value of `field` (one element of a list, one map entry); `show` is false for a default
// value of a field without presence, which is read but not written.
bool render_value(const Field& field, Reader& r, std::string& out, bool& first, int depth,
                  bool& cut) {
  std::uint64_t v = 0;
  std::string_view body;
  auto begin = [&](bool shown) {
    if (!shown) return false;
    if (!field.repeated) {
      if (!first) out += ',';
      first = false;
      out += field.prefix;
    }
    return true;
  };
  switch (field.kind) {
    case Kind::String:
      if (!r.length_delimited(body)) return false;
      if (begin(!field.implicit || !body.empty())) {
        out += '"';
        if (!append_escaped_checked(out, body)) return false;
        out += '"';
      }
      return true;
    case Kind::Bytes:
      if (!r.length_delimited(body)) return false;
      if (begin(!field.implicit || !body.empty())) append_base64(out, body);
      return true;
    case Kind::Bool:
      if (!r.varint(v)) return false;
      if (begin(!field.implicit || v != 0)) out += v != 0 ? "true" : "false";
      return true;
    case Kind::Int32: {
      if (!r.varint(v)) return false;
      const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      if (begin(!field.implicit || n != 0)) out += std::to_string(n);
      return true;
    }
    case Kind::UInt32: {
      if (!r.varint(v)) return false;
      const auto n = static_cast<std::uint32_t>(v);
      if (begin(!field.implicit || n != 0)) out += std::to_string(n);
      return true;
    }
    case Kind::Int64:
      if (!r.varint(v)) return false;
      if (begin(!field.implicit || v != 0)) {
        out += '"';
        out += std::to_string(static_cast<std::int64_t>(v));
        out += '"';
      }
      return true;
    case Kind::UInt64:
      if (!r.varint(v)) return false;
      if (begin(!field.implicit || v != 0)) {
        out += '"';
        out += std::to_string(v);
        out += '"';
      }
      return true;
    case Kind::Double:
      if (!r.fixed64(v)) return false;
      if (begin(!field.implicit || v != 0)) append_double(out, v);
      return true;
    case Kind::Enum: {
      if (!r.varint(v)) return false;
      const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      if (begin(!field.implicit || n != 0)) {
        if (const auto* value = field.enum_type->FindValueByNumber(n)) {
          out += '"';
          append_escaped(out, value->name());
          out += '"';
        } else {
          out += std::to_string(n);
        }
      }
      return true;
    }
    case Kind::Message:
      if (!r.length_delimited(body)) return false;
      begin(true);
      return render_message(*field.message, body, out, depth + 1, cut);
    case Kind::Timestamp:
      if (!r.length_delimited(body)) return false;
      begin(true);
      return render_timestamp(body, out, cut);
    case Kind::Map:  // an entry goes to the map's entries, see render_message
    case Kind::Unknown:
    case Kind::Unsupported: return false;
  }
  return false;
}

// Fields must come in rising number order, each once, a list's elements one after another
// (fields of no known number may lie between them) and at most one member of each oneof: the
// order and the set of values the library's printer would show after a parse. Anything else
// declines.
bool render_message(const Layout& layout, std::string_view bytes, std::string& out, int depth,
                    bool& cut) {
  if (depth > kMaxDepth || layout.declines) return false;
  Reader r(bytes, cut);
  out += '{';
  bool first = true;
  std::uint32_t last = 0;
  const Field* open = nullptr;  // the list or map being written
  MapEntries entries;           // of the open map
  auto close_open = [&] {
    if (open->kind == Kind::Map) {
      entries.flush(out);
      out += '}';
    } else {
      out += ']';
    }
    open = nullptr;
  };
  std::uint64_t oneofs = 0;
  while (!r.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (!r.tag(number, wire_type)) return false;
    const Field* field = layout.find(number);
    if (field == nullptr || field->kind == Kind::Unknown) {
      if (!r.skip(wire_type)) return false;
      continue;
    }
    if (field->kind == Kind::Unsupported) return false;
    if (field->wire_type != wire_type) {
      // The parser keeps it among the unknown fields, which the printer leaves out.
      if (!r.skip(wire_type)) return false;
      continue;
    }
    if (field == open) {
      if (field->kind != Kind::Map) out += ',';
    } else {
      if (number <= last) return false;
      last = number;
      if (open != nullptr) close_open();
      if (field->oneof >= 0) {
        const std::uint64_t bit = std::uint64_t{1} << field->oneof;
        if ((oneofs & bit) != 0) return false;
        oneofs |= bit;
      }
      if (field->repeated) {
        if (!first) out += ',';
        first = false;
        out += field->prefix;
        out += field->kind == Kind::Map ? '{' : '[';
        open = field;
      }
    }
    if (field->kind == Kind::Map) {
      std::string_view body;
      if (!r.length_delimited(body) || !render_map_entry(*field, body, entries, depth, cut)) {
        return false;
      }
    } else if (!render_value(*field, r, out, first, depth, cut)) {
      return false;
    }
  }
  if (open != nullptr) close_open();
  out += '}';
  return true;
}

// Valid UTF-8 by the same rule as the escaping above.
bool valid_utf8(std::string_view text) {
  std::string scratch;
  for (unsigned char c : text) {
    if (c >= 0x80) return append_escaped_checked(scratch, text);
  }
  return true;
}

// Escapes as nlohmann's compact dump does: the quote, the backslash and the controls below
// U+0020 only; every other character stays as it is.
void append_dump_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          append_u16(out, c);
        } else {
          out += ch;
        }
    }
  }
}

// The masked line of a flat message: the same walk and the same rules as `render_message`, for
// texts, 32-bit integers and booleans only.
bool render_masked_flat(const Layout& layout, std::string_view bytes, std::string& out,
                        bool (*masked)(std::string_view), bool& cut) {
  if (layout.declines) return false;
  Reader r(bytes, cut);
  out += '{';
  bool first = true;
  std::uint32_t last = 0;
  std::uint64_t oneofs = 0;
  while (!r.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (!r.tag(number, wire_type)) return false;
    const Field* field = layout.find(number);
    if (field == nullptr || field->kind == Kind::Unknown) {
      if (!r.skip(wire_type)) return false;
      continue;
    }
    if (field->repeated || (field->kind != Kind::String && field->kind != Kind::Int32 &&
                            field->kind != Kind::UInt32 && field->kind != Kind::Bool)) {
      return false;
    }
    if (field->wire_type != wire_type) {
      if (!r.skip(wire_type)) return false;
      continue;
    }
    if (number <= last) return false;
    last = number;
    if (field->oneof >= 0) {
      const std::uint64_t bit = std::uint64_t{1} << field->oneof;
      if ((oneofs & bit) != 0) return false;
      oneofs |= bit;
    }
    std::string_view body;
    std::uint64_t v = 0;
    bool shown = false;
    std::string value;
    if (field->kind == Kind::String) {
      if (!r.length_delimited(body) || !valid_utf8(body)) return false;
      shown = !field->implicit || !body.empty();
      if (shown) {
        // The prefix is `"name":`; the name is plain ASCII, so both escapings agree on it.
        const std::string_view name(field->prefix.data() + 1, field->prefix.size() - 3);
        value += '"';
        if (masked(name)) {
          value += "***(" + std::to_string(body.size()) + " chars)";
        } else {
          append_dump_escaped(value, body);
        }
        value += '"';
      }
    } else {
      if (!r.varint(v)) return false;
      if (field->kind == Kind::Bool) {
        shown = !field->implicit || v != 0;
        value = v != 0 ? "true" : "false";
      } else if (field->kind == Kind::Int32) {
        const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        shown = !field->implicit || n != 0;
        value = std::to_string(n);
      } else {
        const auto n = static_cast<std::uint32_t>(v);
        shown = !field->implicit || n != 0;
        value = std::to_string(n);
      }
    }
    if (!shown) continue;
    if (!first) out += ',';
    first = false;
    out += field->prefix;
    out += value;
  }
  out += '}';
  return true;
}

// ---- Counting what a parse reads -------------------------------------------------------------

// Deeper than the parser's recursion limit (100) every parse fails, so counting can stop there
// too; the margin keeps it from stopping where the parser still goes on.
constexpr int kMaxParseDepth = 128;

// At most ten bytes, as the parser reads them (it refuses more).
bool read_any_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10 && p < end; ++i) {
    const unsigned char b = *p++;
    value |= std::uint64_t{b & 0x7fU} << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Takes the bytes as leniently as the parser at least (any varint form, any field kind on any
// wire type), so that where counting stops for bad bytes the parser fails as well.
class FieldCounter {
 public:
  explicit FieldCounter(std::size_t limit) : limit_(limit) {}

  std::size_t count() const { return count_; }

  // The fields of one message of `d` (null: an unknown group, whose fields are all unknown)
  // from `p` up to `end`, or for a group up to its end tag. False to stop counting: past the
  // limit, or bytes the parser refuses.
  bool fields(const gp::Descriptor* d, const unsigned char*& p, const unsigned char* end, int depth,
              std::uint32_t group) {
    if (depth > kMaxParseDepth) return false;
    while (p < end) {
      std::uint64_t tag = 0;
      if (!read_any_varint(p, end, tag) || tag > 0xffffffffU) return false;
      const auto number = static_cast<std::uint32_t>(tag >> 3);
      const auto wire_type = static_cast<int>(tag & 7);
      if (number == 0) return false;
      if (wire_type == 4) return group != 0 && number == group;
      if (++count_ > limit_) return false;
      std::uint64_t value = 0;
      switch (wire_type) {
        case kVarint:
          if (!read_any_varint(p, end, value)) return false;
          break;
        case kFixed64:
          if (end - p < 8) return false;
          p += 8;
          break;
        case kFixed32:
          if (end - p < 4) return false;
          p += 4;
          break;
        case kLengthDelimited: {
          if (!read_any_varint(p, end, value) || value > static_cast<std::uint64_t>(end - p)) {
            return false;
          }
          const unsigned char* body = p;
          p += value;
          // A message field (a map entry too) is parsed into a message of its own; any other
          // field, known or not, is kept as it is.
          const gp::FieldDescriptor* f =
              d == nullptr ? nullptr : d->FindFieldByNumber(static_cast<int>(number));
          if (f != nullptr && f->type() == gp::FieldDescriptor::TYPE_MESSAGE &&
              !fields(f->message_type(), body, p, depth + 1, 0)) {
            return false;
          }
          break;
        }
        case 3:  // start of a group: parsed into a tree of unknown fields
          if (!fields(nullptr, p, end, depth + 1, number)) return false;
          break;
        default: return false;
      }
    }
    return group == 0;  // a group whose end never came
  }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
};

}  // namespace

WireRendering render_wire_json(const gp::Descriptor* descriptor, std::string_view bytes,
                               std::string& out) {
  if (bytes.size() > 0x7fffffff) return WireRendering::Declined;
  const Layout* layout = layouts().get(descriptor);
  out.reserve(out.size() + std::min<std::size_t>(bytes.size() + bytes.size() / 2 + 16, 1 << 16));
  bool cut = false;
  if (render_message(*layout, bytes, out, 0, cut)) return WireRendering::Rendered;
  return cut ? WireRendering::CutShort : WireRendering::Declined;
}

WireRendering render_wire_json_masked(const gp::Descriptor* descriptor, std::string_view bytes,
                                      std::string& out, bool (*masked)(std::string_view)) {
  if (bytes.size() > 0x7fffffff) return WireRendering::Declined;
  const Layout* layout = layouts().get(descriptor);
  bool cut = false;
  if (render_masked_flat(*layout, bytes, out, masked, cut)) return WireRendering::Rendered;
  return cut ? WireRendering::CutShort : WireRendering::Declined;
}

std::size_t count_parsed_fields(const gp::Descriptor* descriptor, std::string_view bytes,
                                std::size_t limit) {
  FieldCounter counter(limit);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  (void)counter.fields(descriptor, p, p + bytes.size(), 0, 0);
  return counter.count();
}

}  // namespace proto::detail
