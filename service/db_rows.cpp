#include "service/db_rows.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace db {

namespace {

// Reads a stored map straight from the parser's events, without building the JSON document:
// the history decodes two of these per row. The last of repeated text members wins; a member
// that is not a text (in any of its repetitions) fails the map, and the member reported is the
// first such in key order.
class StringMapReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return other_value(); }
  bool string(string_t& value) override {
    if (depth_ == 1) {
      // A member given twice keeps the last text, but one value that is not a text fails the
      // map wherever it stands.
      if (bad_.count(key_) == 0) out_.insert_or_assign(key_, std::move(value));
      return true;
    }
    return other_value();
  }
  bool key(string_t& key) override {
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      is_object_ = true;
    } else {
      container();
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    container();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool is_object() const { return is_object_; }
  const std::set<std::string>& bad() const { return bad_; }
  std::map<std::string, std::string>& out() { return out_; }

 private:
  // A scalar that is not a text: at the top it is not an object, as a member it is a bad value.
  bool other_value() {
    if (depth_ == 1) {
      out_.erase(key_);
      bad_.insert(key_);
    }
    return true;
  }
  // An array or object: the same, and everything inside it is skipped.
  void container() {
    if (depth_ == 1) {
      out_.erase(key_);
      bad_.insert(key_);
    }
  }

  int depth_ = 0;
  bool is_object_ = false;
  std::string key_;
  std::map<std::string, std::string> out_;
  std::set<std::string> bad_;
};

}  // namespace

base::Result<std::map<std::string, std::string>> decode_string_map(const sqlite::Statement& row,
                                                                   std::string_view column) {
  ASSIGN_OR_RETURN(auto text, row.text(column));
  StringMapReader reader;
  if (!nlohmann::json::sax_parse(text, &reader) || !reader.is_object()) {
    return base::Error(fmt::format(
        "error occurred while decoding column \"{}\": not a JSON object", column));
  }
  if (!reader.bad().empty()) {
    return base::Error(fmt::format(
        "error occurred while decoding column \"{}\": member \"{}\" is not a string", column,
        *reader.bad().begin()));
  }
  return std::move(reader.out());
}

base::Result<std::string> encode_string_map(const std::map<std::string, std::string>& map) {
  try {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : map) json[key] = value;
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
}

base::Result<EventDetails> decode_event_row(const sqlite::Statement& row) {
  EventDetails event;
  auto fail = [](base::Error e) { return e; };

#define READ_INTO(field, getter, column)          \
  do {                                            \
    auto value = row.getter(column);              \
    if (!value) return fail(std::move(value).error()); \
    event.field = std::move(*value);              \
  } while (0)

  READ_INTO(incident_id, text, "incident_id");
  READ_INTO(user_id, text, "user_id");
  READ_INTO(device_id, text, "device_id");
  READ_INTO(product_type, int32, "product_type");
  READ_INTO(event_type, int32, "event_type");
  READ_INTO(event_name, text, "event_name");
  READ_INTO(template_id, text, "template_id");
  READ_INTO(timestamp, int64, "timestamp");
  READ_INTO(action, int32, "action");
  READ_INTO(confidence, int32, "confidence");
#undef READ_INTO

  ASSIGN_OR_RETURN(auto parameters, decode_string_map(row, "parameters"));
  event.parameters = std::move(parameters);
  ASSIGN_OR_RETURN(auto context, decode_string_map(row, "product_context"));
  event.product_context = std::move(context);

  ASSIGN_OR_RETURN(auto status, row.int64("exemption_status"));
  if (status < 0 || status > 5 || !pellis::ExemptionStatus_IsValid(static_cast<int>(status))) {
    return base::Error(fmt::format(
        "error occurred while decoding column \"exemption_status\": invalid ExemptionStatus "
        "value {}",
        status));
  }
  event.exemption_status = static_cast<pellis::ExemptionStatus>(status);

  ASSIGN_OR_RETURN(auto justification, row.text("exemption_justification"));
  event.exemption_justification = std::move(justification);

  ASSIGN_OR_RETURN(auto expiry, row.optional_int64("exemption_expiry_timestamp"));
  event.exemption_expiry_timestamp = expiry;
  return event;
}

}  // namespace db
