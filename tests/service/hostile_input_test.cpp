// Hostile input on all three sockets of the real Quenlowd binary, run in an isolated root with
// the fake portal: plug-ins, a desktop client and the agent (the service connects to a fake agent,
// which then answers with hostile frames) send pure random bytes, frames of every message type
// with random field values, the same frames with bits flipped, cut short or extended, lengths at
// and beyond the limit, wrong type bytes, valid frames in between, and connections dropped in the
// middle of a frame. Afterwards the service still serves each socket, exits 0 on SIGINT and wrote
// no sanitizer report.
//
// QUENLOW_HOSTILE_SECONDS sets how long the three sockets are flooded (default 20);
// QUENLOW_HOSTILE_SEED replays a run (the seed is printed at the start).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/jwt_token.h"
#include "tests/service/isolated_service.h"
#include "tests/fixtures/log_records.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace gp = google::protobuf;
namespace vantor = pellis::vantor;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

constexpr std::uint32_t MAX_FRAME = 4194304;
constexpr auto LIMIT = 30s;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

std::size_t below(Rng& rng, std::size_t n) { return n == 0 ? 0 : rng() % n; }
bool chance(Rng& rng, unsigned percent) { return below(rng, 100) < percent; }

std::string random_bytes(Rng& rng, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string frame_bytes(std::uint32_t length, std::uint8_t type, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 5);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(type));
  out.append(payload);
  return out;
}

std::string frame(std::uint8_t type, std::string_view payload) {
  return frame_bytes(static_cast<std::uint32_t>(payload.size() + 1), type, payload);
}

// ---------------------------------------------------------------------------------------------
// Messages of every type with random field values, filled through reflection so that each field
// of each payload message gets values: extremes of its number type, unknown enum numbers, texts
// that matter to the service (incident and user ids that repeat, so later frames meet stored rows;
// tokens with odd expiry claims; the fake portal's address) and random text.

struct Vocabulary {
  std::vector<std::string> incident_ids;
  std::vector<std::string> users;
  std::string portal_url;
};

const std::vector<std::uint8_t>& valid_types() {
  static const std::vector<std::uint8_t> types = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                  21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  return types;
}

bool is_valid_type(std::uint8_t t) { return t <= 9 || (t >= 21 && t <= 30); }

const gp::Message* prototype(std::uint8_t type) {
  static const std::map<std::uint8_t, const gp::Message*> table = {
      {1, &pellis::Incident::default_instance()},
      {2, &pellis::ExemptionStatusUpdate::default_instance()},
      {3, &pellis::ConfigUpdateNotification::default_instance()},
      {4, &vantor::PortalAuthInfo::default_instance()},
      {5, &vantor::GetAnalyticsDataRequest::default_instance()},
      {6, &vantor::GetAnalyticsDataResponse::default_instance()},
      {7, &vantor::AnalyticsMeasurementSnapshot::default_instance()},
      {8, &vantor::AnalyticsChartData::default_instance()},
      {9, &vantor::RefreshAuthInfoRequest::default_instance()},
      {21, &ui::AlertDisplayInfo::default_instance()},
      {22, &ui::EventDisplayInfo::default_instance()},
      {23, &ui::GetEventsRequest::default_instance()},
      {24, &ui::GetEventsResponse::default_instance()},
      {25, &ui::DeleteIncidentsRequest::default_instance()},
      {26, &ui::DeleteIncidentsResponse::default_instance()},
      {27, &ui::ExemptionRequest::default_instance()},
      {28, &ui::ExemptionResponse::default_instance()},
      {29, &ui::SetLocaleRequest::default_instance()},
      {30, &ui::AgentFeatureInfo::default_instance()},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

class Generator {
 public:
  Generator(Rng& rng, const Vocabulary& words) : rng_(rng), words_(words) {}

  // The payload of a message of `type`, its fields filled at random; random bytes for type 0.
  std::string payload(std::uint8_t type) {
    const gp::Message* proto = prototype(type);
    if (proto == nullptr) return random_bytes(rng_, below(rng_, 16));
    std::unique_ptr<gp::Message> message(proto->New());
    fill(*message, 0);
    return message->SerializeAsString();
  }

 private:
  std::int64_t number64() {
    static constexpr std::int64_t kEdges[] = {0,
                                              1,
                                              -1,
                                              59,
                                              86400,
                                              1767225600,
                                              4102444800,
                                              253402300799,
                                              253402300800,
                                              INT32_MAX,
                                              INT32_MIN,
                                              INT64_MAX,
                                              INT64_MIN,
                                              INT64_MAX - 1799,
                                              INT64_MIN + 1};
    if (chance(rng_, 60)) return kEdges[below(rng_, std::size(kEdges))];
    return static_cast<std::int64_t>(rng_());
  }
  std::int32_t number32() {
    static constexpr std::int32_t kEdges[] = {0, 1, -1, 2, 3, 5, 6, 100, 101, INT32_MAX, INT32_MIN};
    if (chance(rng_, 60)) return kEdges[below(rng_, std::size(kEdges))];
    return static_cast<std::int32_t>(rng_());
  }
  double real() {
    static const double kEdges[] = {0.0,    -0.0,   1.5,    -1.0,
                                    100.0,  1e308,  -1e308, 5e-324,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    if (chance(rng_, 60)) return kEdges[below(rng_, std::size(kEdges))];
    return static_cast<double>(static_cast<std::int64_t>(rng_())) / 1000.0;
  }

  std::string token() {
    static const char* kClaims[] = {"{\"exp\":1000}",
                                    "{\"exp\":-9223372036854775808}",
                                    "{\"exp\":9223372036854775807}",
                                    "{\"exp\":1e400}",
                                    "{\"exp\":\"soon\"}",
                                    "{\"exp\":4102444800}",
                                    "{\"exp\":-1}",
                                    "{}",
                                    "[",
                                    "{\"exp\":18446744073709551615}"};
    switch (below(rng_, 4)) {
      case 0:
        return test_support::jwt_with_claims(kClaims[below(rng_, std::size(kClaims))]);
      case 1:
        return test_support::jwt_with_claims(
            "{\"exp\":" + std::to_string(static_cast<std::int64_t>(rng_())) + "}");
      case 2:
        return std::string(below(rng_, 3), '.') + random_text(below(rng_, 40));
      default:
        return "eyJ" + random_text(below(rng_, 300)) + "." + random_text(below(rng_, 30));
    }
  }

  std::string random_text(std::size_t n) {
    static constexpr std::string_view kPieces[] = {"a",  "Z",   "{",  "}",       "{key}", "@",
                                                   "\\", "%s",  "\"", "i18n::",  "é",     "\xe2\x80\xae",
                                                   " ",  "\n",  "..", "\xf0\x9f\x98\x80", "/", "%",
                                                   "\r"};
    std::string out;
    while (out.size() < n) out += kPieces[below(rng_, std::size(kPieces))];
    return out;
  }

  std::string text_for(const gp::FieldDescriptor& field) {
    const std::string& name = field.name();
    if (name.find("token") != std::string::npos) return token();
    if (name == "pellis_portal") {
      static const char* kOthers[] = {"https://portal.elsewhere.example", "http://portal.test.corvantis.com",
                                      "", "https://", "not a url", "https://portal.test.corvantis.com:0"};
      return chance(rng_, 85) ? words_.portal_url : kOthers[below(rng_, std::size(kOthers))];
    }
    if (name == "locale") {
      static const char* kTags[] = {"de-DE", "fr",    "zh-Hant-TW", "", "xx-YY", "EN_us",
                                    "pt-BR", "ja-JP", "vi",         "-", "en-US-x-private"};
      return kTags[below(rng_, std::size(kTags))];
    }
    if (name == "incident_id" || name == "id") {
      if (chance(rng_, 80)) return words_.incident_ids[below(rng_, words_.incident_ids.size())];
    }
    if (name.find("user_id") != std::string::npos) {
      if (chance(rng_, 80)) return words_.users[below(rng_, words_.users.size())];
    }
    if (name == "template_id" && chance(rng_, 50)) return "";
    switch (below(rng_, 30)) {
      case 0:
      case 3:
      case 4:
        return "";
      case 1:
        return random_text(below(rng_, 4096));
      case 2:
        return std::string(below(rng_, 70000), 'x');
      default:
        return random_text(below(rng_, 24));
    }
  }

  void set_scalar(gp::Message& message, const gp::FieldDescriptor& field) {
    const gp::Reflection& r = *message.GetReflection();
    const bool repeated = field.is_repeated();
    switch (field.cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32:
        repeated ? r.AddInt32(&message, &field, number32()) : r.SetInt32(&message, &field, number32());
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64: {
        const std::int64_t v = number64();
        repeated ? r.AddInt64(&message, &field, v) : r.SetInt64(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = field.name() == "session_id" && chance(rng_, 70)
                           ? static_cast<std::uint32_t>(below(rng_, 3))
                           : static_cast<std::uint32_t>(number32());
        repeated ? r.AddUInt32(&message, &field, v) : r.SetUInt32(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_UINT64: {
        const auto v = static_cast<std::uint64_t>(number64());
        repeated ? r.AddUInt64(&message, &field, v) : r.SetUInt64(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_DOUBLE:
        repeated ? r.AddDouble(&message, &field, real()) : r.SetDouble(&message, &field, real());
        break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT: {
        const auto v = static_cast<float>(real());
        repeated ? r.AddFloat(&message, &field, v) : r.SetFloat(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = chance(rng_, 50);
        repeated ? r.AddBool(&message, &field, v) : r.SetBool(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        // Mostly known values; now and then a number the schema does not know.
        const gp::EnumDescriptor& e = *field.enum_type();
        const int v = chance(rng_, 80) ? e.value(static_cast<int>(below(rng_, e.value_count())))->number()
                                       : number32();
        repeated ? r.AddEnumValue(&message, &field, v) : r.SetEnumValue(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_STRING: {
        const std::string v = text_for(field);
        repeated ? r.AddString(&message, &field, v) : r.SetString(&message, &field, v);
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        break;  // filled by the caller
    }
  }

  void fill(gp::Message& message, int depth) {
    const gp::Descriptor& d = *message.GetDescriptor();
    const gp::Reflection& r = *message.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
      const gp::FieldDescriptor& field = *d.field(i);
      if (!chance(rng_, depth == 0 ? 85 : 60)) continue;
      if (field.is_map()) {
        // Maps are repeated entry messages whose key and value are strings here.
        const std::size_t n = chance(rng_, 10) ? below(rng_, 300) : below(rng_, 5);
        for (std::size_t k = 0; k < n; ++k) {
          gp::Message* entry = r.AddMessage(&message, &field);
          const gp::Descriptor& ed = *entry->GetDescriptor();
          static const char* kKeys[] = {"process_name", "cpu_usage", "peripheral_type", "action",
                                        "ssid", "", "{", "key}"};
          entry->GetReflection()->SetString(
              entry, ed.field(0),
              chance(rng_, 70) ? std::string(kKeys[below(rng_, std::size(kKeys))]) : random_text(below(rng_, 12)));
          set_scalar(*entry, *ed.field(1));
        }
      } else if (field.cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (depth >= 3) continue;
        const std::size_t n = field.is_repeated() ? (chance(rng_, 10) ? below(rng_, 200) : below(rng_, 4)) : 1;
        for (std::size_t k = 0; k < n; ++k) {
          gp::Message* child = field.is_repeated() ? r.AddMessage(&message, &field)
                                                   : r.MutableMessage(&message, &field);
          fill(*child, depth + 1);
        }
      } else if (field.is_repeated()) {
        const std::size_t n = below(rng_, 5);
        for (std::size_t k = 0; k < n; ++k) set_scalar(message, field);
      } else {
        set_scalar(message, field);
      }
    }
  }

  Rng& rng_;
  const Vocabulary& words_;
};

// ---------------------------------------------------------------------------------------------
// Hostile byte sequences.

// What a reader that follows the frame rules makes of a byte sequence.
struct Shape {
  std::size_t frames = 0;  // complete frames before the end or the first bad header
  bool fatal = false;      // a zero or oversized length, or a type byte outside the valid set
  bool incomplete = false; // ends inside a frame
};

Shape shape_of(std::string_view bytes) {
  Shape s;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return s.incomplete = true, s;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    if (length == 0 || length > MAX_FRAME) return s.fatal = true, s;
    if (bytes.size() - at < 5) return s.incomplete = true, s;
    if (!is_valid_type(static_cast<std::uint8_t>(bytes[at + 4]))) return s.fatal = true, s;
    if (bytes.size() - at - 4 < length) return s.incomplete = true, s;
    at += 4 + length;
    ++s.frames;
  }
  return s;
}

// Flips `flips` random bits of `f` at or after `from`, never inside the fake portal's host name:
// a changed name that keeps the allowed suffix would send the service to a real name server.
void flip_bits(Rng& rng, std::string& f, std::size_t from, std::size_t flips) {
  const std::string_view host = fixtures::PORTAL_TEST_HOST;
  const std::size_t at = f.find(host);
  for (std::size_t i = 0; i < flips && f.size() > from; ++i) {
    const std::size_t k = from + below(rng, f.size() - from);
    if (at != std::string::npos && k >= at && k < at + host.size()) continue;
    f[k] ^= static_cast<char>(1u << below(rng, 8));
  }
}

class Mutator {
 public:
  // `favoured`: the types the socket's receiver acts on, chosen more often than the others.
  Mutator(Rng& rng, const Vocabulary& words, std::vector<std::uint8_t> favoured,
          std::atomic<std::size_t>& large_frames)
      : rng_(rng), gen_(rng, words), favoured_(std::move(favoured)), large_(large_frames) {}

  std::uint8_t some_type() {
    if (chance(rng_, 60)) return favoured_[below(rng_, favoured_.size())];
    return valid_types()[below(rng_, valid_types().size())];
  }

  std::string valid_frame() {
    const std::uint8_t type = some_type();
    return frame(type, gen_.payload(type));
  }

  // One hostile piece: sometimes well-formed, mostly not.
  std::string next() {
    const std::size_t pick = below(rng_, 100);
    if (pick < 12) return random_bytes(rng_, chance(rng_, 90) ? below(rng_, 64) : below(rng_, 20000));
    if (pick < 35) return valid_frame();
    if (pick < 55) return flipped(valid_frame(), /*payload_only=*/chance(rng_, 60));
    if (pick < 65) {  // cut short
      std::string f = valid_frame();
      f.resize(below(rng_, f.size()));
      return f;
    }
    if (pick < 72) return valid_frame() + random_bytes(rng_, 1 + below(rng_, 32));  // extended
    if (pick < 82) return odd_length();
    if (pick < 90) {  // a type byte that is invalid, or valid but wrong for the payload
      std::string f = valid_frame();
      f[4] = static_cast<char>(chance(rng_, 60) ? 10 + below(rng_, 11) : 31 + below(rng_, 225));
      if (chance(rng_, 30)) f[4] = static_cast<char>(some_type());
      return f;
    }
    if (pick < 99 || !chance(rng_, 40)) {  // valid frames back to back
      std::string f;
      for (std::size_t i = 0, n = 2 + below(rng_, 6); i < n; ++i) f += valid_frame();
      return f;
    }
    return largest_frame();
  }

 private:
  std::string flipped(std::string f, bool payload_only) {
    flip_bits(rng_, f, payload_only ? 5 : 0, 1 + below(rng_, 8));
    return f;
  }

  std::string odd_length() {
    static constexpr std::uint32_t kLengths[] = {0,          1,          2,          MAX_FRAME,
                                                 MAX_FRAME + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                                 65536,      5};
    const std::uint8_t type = some_type();
    std::string payload = gen_.payload(type);
    std::uint32_t length = chance(rng_, 30)
                               ? static_cast<std::uint32_t>(payload.size() + 1 + below(rng_, 3)) - 1
                               : kLengths[below(rng_, std::size(kLengths))];
    if (length > 0 && chance(rng_, 20)) length -= 1;
    return frame_bytes(length, type, payload.substr(0, below(rng_, payload.size() + 1)));
  }

  // A frame of exactly the largest length, complete; or its header with a part of the payload.
  std::string largest_frame() {
    ++large_;
    const std::uint8_t type = some_type();
    std::string payload = chance(rng_, 50) ? random_bytes(rng_, MAX_FRAME - 1)
                                           : std::string(MAX_FRAME - 1, '\0');
    if (chance(rng_, 30)) payload.resize(below(rng_, payload.size()));
    return frame_bytes(MAX_FRAME, type, payload);
  }

  Rng& rng_;
  Generator gen_;
  std::vector<std::uint8_t> favoured_;
  std::atomic<std::size_t>& large_;
};

// ---------------------------------------------------------------------------------------------
// A connected socket that never blocks the test: writes wait for room while draining what the
// service sends meanwhile, so neither side can stall the other, and every wait has a limit.

struct Frame {
  int type = 0;
  std::string payload;
};

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  enum class Sent { Done, Closed, Stalled };
  Sent send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      if (closed_) return Sent::Closed;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Sent::Closed;
      if (!pump(POLLOUT, deadline)) return closed_ ? Sent::Closed : Sent::Stalled;
    }
    return Sent::Done;
  }

  // The next frame the service sent, or nothing when the stream ended or the limit passed.
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (frames_.empty()) {
      if (closed_ || !pump(0, deadline)) return std::nullopt;
    }
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  std::optional<Frame> next_of(int type, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f || f->type == type) return f;
    }
  }
  // Whether the service ended the stream within `limit` (frames it sent first are dropped).
  bool ends_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && pump(0, deadline)) frames_.clear();
    frames_.clear();
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  // Waits for `extra` (POLLOUT) or incoming bytes, reading whatever arrived. False on timeout or
  // at the end of the stream.
  bool pump(short extra, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd_, static_cast<short>(POLLIN | extra), 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
          closed_ = true;
          return false;
        }
        if (n > 0) {
          inbox_.append(chunk, static_cast<std::size_t>(n));
          cut_frames();
        }
        if (!(extra & p.revents)) return true;
      }
      if (p.revents & extra) return true;
    }
  }
  void cut_frames() {
    while (inbox_.size() >= 5) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(inbox_[i])) << (8 * i);
      }
      if (length == 0 || inbox_.size() - 4 < length) return;
      frames_.push_back({static_cast<unsigned char>(inbox_[4]), inbox_.substr(5, length - 1)});
      inbox_.erase(0, 4 + length);
    }
  }

  int fd_;
  bool closed_ = false;
  std::string inbox_;
  std::deque<Frame> frames_;
};

// ---------------------------------------------------------------------------------------------

struct Tally {
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> pieces{0};       // hostile pieces written
  std::atomic<std::size_t> whole_frames{0}; // of those, complete well-formed frames
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> ended_by_service{0};
  std::atomic<std::size_t> dropped_mid_frame{0};
  std::atomic<std::size_t> probes{0};
  std::atomic<std::size_t> large{0};
};

class Findings {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 20) list_.push_back(text);
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

std::string hex_head(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 48; ++i) {
    out += kHex[static_cast<unsigned char>(bytes[i]) >> 4];
    out += kHex[static_cast<unsigned char>(bytes[i]) & 15];
  }
  if (bytes.size() > 48) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

class HostileRun : public test_support::IsolatedService {
 public:
  HostileRun() : IsolatedService(QUENLOWD_PATH) {}
  bool alive() { return !process().wait(0ms); }

  // A desktop connection that the service has registered (its first frame has come), retried
  // while an earlier connection is still registered.
  std::unique_ptr<Peer> desktop(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto client = fixtures::DesktopClient::connect(ui_socket(), 1s);
      if (!client) continue;
      auto peer = std::make_unique<Peer>(client->release());
      // A refused connection is closed without any frame; a registered one gets the feature
      // bits first, unless another task queued a frame for it just before.
      if (peer->next(5s)) return peer;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

// A sequence of hostile pieces and what the service must make of it.
struct Batch {
  std::string bytes;
  std::size_t pieces = 0;
  Shape shape;
};

Batch make_batch(Rng& rng, Mutator& m, std::size_t max_pieces) {
  Batch b;
  for (std::size_t i = 0, n = 1 + below(rng, max_pieces); i < n; ++i) {
    b.bytes += m.next();
    ++b.pieces;
  }
  b.shape = shape_of(b.bytes);
  return b;
}

void count(Tally& t, const Batch& b) {
  t.pieces += b.pieces;
  t.whole_frames += b.shape.frames;
  t.bytes += b.bytes.size();
}

// What became of a batch written on a connection that must outlive well-formed frames.
enum class Outcome {
  Open,    // only well-formed frames, and the connection is still open
  Ended,   // a bad header, which the service answered by ending the connection, or a frame
           // left unfinished, with which the test drops the connection
  Failed,  // a finding was recorded
};

Outcome deliver(Peer& peer, const Batch& b, const std::string& socket, Tally& t,
                Findings& findings) {
  const auto sent = peer.send(b.bytes, LIMIT);
  if (sent == Peer::Sent::Stalled) {
    findings.add(socket + ": the service stopped reading: " + hex_head(b.bytes));
    return Outcome::Failed;
  }
  if (b.shape.fatal) {
    if (!peer.ends_within(LIMIT)) {
      findings.add(socket + ": a bad frame header did not end the connection: " +
                   hex_head(b.bytes));
      return Outcome::Failed;
    }
    ++t.ended_by_service;
    return Outcome::Ended;
  }
  if (b.shape.incomplete) {
    ++t.dropped_mid_frame;
    return Outcome::Ended;
  }
  if (sent == Peer::Sent::Closed) {
    findings.add(socket + ": well-formed frames ended the connection: " + hex_head(b.bytes));
    return Outcome::Failed;
  }
  return Outcome::Open;
}

// Plug-ins: one connection per batch; the service reads one frame and closes.
void flood_events(HostileRun& run, Rng rng, const Vocabulary& words, Clock::time_point end,
                  Tally& t, Findings& findings) {
  Mutator m(rng, words, {1, 2, 3}, t.large);
  while (Clock::now() < end) {
    auto client = fixtures::DesktopClient::connect(run.event_socket(), 5s);
    if (!client) {
      findings.add("event socket: no connection within 5 s");
      return;
    }
    Peer peer(client->release());
    ++t.connections;
    const Batch b = make_batch(rng, m, 2);
    count(t, b);
    if (peer.send(b.bytes, 10s) == Peer::Sent::Stalled) {
      findings.add("event socket: the service stopped reading a frame: " + hex_head(b.bytes));
      return;
    }
    if (b.shape.incomplete && b.shape.frames == 0) ++t.dropped_mid_frame;
    // Now and then a frame is left unfinished for a moment before the connection goes.
    if (chance(rng, 3)) std::this_thread::sleep_for(std::chrono::milliseconds(below(rng, 50)));
    if (b.shape.frames > 0 || b.shape.fatal) {
      // One frame read (or a bad header met): the service closes its end.
      if (!peer.ends_within(LIMIT)) {
        findings.add("event socket: connection not closed after " + hex_head(b.bytes));
        return;
      }
      ++t.ended_by_service;
    }
  }
}

// The desktop client: batches on one registered connection. Well-formed frames must leave it open
// and answered; a bad header must end it.
void flood_ui(HostileRun& run, Rng rng, const Vocabulary& words, Clock::time_point end, Tally& t,
              Findings& findings) {
  Mutator m(rng, words, {23, 25, 27, 29, 5}, t.large);
  while (Clock::now() < end) {
    auto peer = run.desktop(LIMIT);
    if (!peer) {
      findings.add("user-interface socket: no registered connection within the limit");
      return;
    }
    ++t.connections;
    for (std::size_t round = 0, rounds = 1 + below(rng, 6); round < rounds && Clock::now() < end; ++round) {
      const Batch b = make_batch(rng, m, 8);
      count(t, b);
      const Outcome outcome = deliver(*peer, b, "user-interface socket", t, findings);
      if (outcome == Outcome::Failed) return;
      if (outcome == Outcome::Ended) break;
      // Only well-formed frames so far: the connection must still answer a history request.
      // (An answer goes to the session's user, which hostile credentials may change meanwhile, so
      // one lost answer is retried before it counts.)
      bool answered = false;
      for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        if (peer->send(frame(23, ui::GetEventsRequest().SerializeAsString()), LIMIT) !=
            Peer::Sent::Done) {
          break;
        }
        answered = peer->next_of(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT).has_value();
      }
      ++t.probes;
      if (!answered) {
        findings.add(std::string("user-interface socket: ") +
                     (peer->closed() ? "well-formed frames ended the connection: "
                                     : "no history answer after well-formed frames: ") +
                     hex_head(b.bytes));
        return;
      }
    }
  }
}

// The agent: the service connects; each session gets batches until one ends it.
void flood_agent(HostileRun& run, Rng rng, const Vocabulary& words, Clock::time_point end,
                 Tally& t, Findings& findings) {
  Mutator m(rng, words, {4, 6, 7}, t.large);
  while (Clock::now() < end) {
    if (!run.agent().accept(LIMIT)) {
      findings.add("agent socket: the service did not connect again within the limit");
      return;
    }
    Peer peer(run.agent().release_connection());
    ++t.connections;
    for (;;) {
      // Fatal batches end a session, and the service reconnects only after a second: keep most
      // batches well-formed so that the frames flow.
      Batch b;
      if (chance(rng, 90)) {
        for (std::size_t i = 0, n = 1 + below(rng, 16); i < n; ++i) {
          std::string f = m.valid_frame();
          if (chance(rng, 40)) flip_bits(rng, f, 5, 1 + below(rng, 4));
          b.bytes += f;
          ++b.pieces;
        }
        b.shape = shape_of(b.bytes);
      } else {
        b = make_batch(rng, m, 4);
      }
      count(t, b);
      const Outcome outcome = deliver(peer, b, "agent socket", t, findings);
      if (outcome == Outcome::Failed) return;
      if (outcome == Outcome::Ended) break;
      if (peer.ends_within(std::chrono::milliseconds(below(rng, 20)))) {
        findings.add("agent socket: well-formed frames ended the session: " + hex_head(b.bytes));
        return;
      }
      if (Clock::now() >= end) break;
    }
  }
}

std::string report(const char* name, const Tally& t) {
  return std::string(name) + ": " + std::to_string(t.connections.load()) + " connections, " +
         std::to_string(t.pieces.load()) + " hostile pieces (" + std::to_string(t.whole_frames.load()) +
         " well-formed frames, " + std::to_string(t.large.load()) + " of the largest size), " +
         std::to_string(t.bytes.load()) + " bytes; " + std::to_string(t.ended_by_service.load()) +
         " ended by the service, " + std::to_string(t.dropped_mid_frame.load()) +
         " dropped mid-frame, " + std::to_string(t.probes.load()) + " answered probes";
}

std::string tail(const std::string& text, std::size_t n = 6000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// The first message of `type` from the service that `wanted` accepts, skipping the others.
template <class M, class Wanted>
std::optional<M> first_message(Peer& peer, int type, Wanted wanted) {
  for (auto deadline = Clock::now() + LIMIT; Clock::now() < deadline;) {
    auto f = peer.next_of(type, 1s);
    M message;
    if (f && message.ParseFromString(f->payload) && wanted(message)) return message;
  }
  return std::nullopt;
}

TEST(HostileInput, AllThreeSocketsSurviveAndStillServe) {
  const std::uint64_t seed = env_number("QUENLOW_HOSTILE_SEED", std::random_device{}() ^
                                                                   (static_cast<std::uint64_t>(std::random_device{}()) << 32));
  const std::uint64_t seconds = env_number("QUENLOW_HOSTILE_SECONDS", 20);
  std::cout << "hostile input: seed " << seed << " (replay with QUENLOW_HOSTILE_SEED=" << seed
            << "), " << seconds << " s" << std::endl;
  RecordProperty("seed", std::to_string(seed));

  HostileRun run;
  auto& service = run.process();
  ASSERT_TRUE(service.wait_for_log("UI IPC server listening for connections at", LIMIT))
      << service.log_text();
  ASSERT_TRUE(service.wait_for_log("Event IPC server listening (secured) at ", LIMIT));

  Vocabulary words;
  for (int i = 0; i < 12; ++i) words.incident_ids.push_back("h-" + std::to_string(i));
  words.users = {"alice", "Alice@corp", "CORP\\alice", "bob", "", "\xc3\x84sa", "root"};
  words.portal_url = run.portal().base_url();

  Tally events, desktop, agent;
  Findings findings;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { flood_events(run, Rng(seed), words, end, events, findings); });
    threads.emplace_back([&] { flood_ui(run, Rng(seed + 1), words, end, desktop, findings); });
    threads.emplace_back([&] { flood_agent(run, Rng(seed + 2), words, end, agent, findings); });
  }
  std::cout << report("event socket", events) << "\n"
            << report("user-interface socket", desktop) << "\n"
            << report("agent socket", agent) << std::endl;
  for (const auto& f : findings.list()) ADD_FAILURE() << f << " (seed " << seed << ")";
  ASSERT_TRUE(run.alive()) << "seed " << seed << "\n" << service.stderr_text() << tail(service.log_text());

  // Afterwards every socket still serves a valid request. The agent connects again and sends
  // credentials for the console session; the desktop program sees their feature bits.
  auto ui = run.desktop(LIMIT);
  ASSERT_TRUE(ui) << "seed " << seed << "\n" << tail(service.log_text());
  run.agent().drop_connection();
  ASSERT_TRUE(run.agent().accept(LIMIT)) << "seed " << seed;
  Peer agent_peer(run.agent().release_connection());
  vantor::PortalAuthInfo credentials;
  credentials.set_user_id("storm-check");
  credentials.set_access_token(test_support::jwt_with_claims("{\"exp\":4102444800}"));
  credentials.set_pellis_portal(run.portal().base_url());
  credentials.set_features(3);
  credentials.set_session_id(0);
  ASSERT_EQ(agent_peer.send(frame(4, credentials.SerializeAsString()), LIMIT), Peer::Sent::Done);
  auto features = first_message<ui::AgentFeatureInfo>(
      *ui, vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO,
      [](const ui::AgentFeatureInfo& m) { return m.features() == 3; });
  ASSERT_TRUE(features) << "seed " << seed << "\n" << tail(service.log_text());

  // A chart-history request travels to the agent, and the agent's answer back to the desktop.
  ASSERT_EQ(ui->send(frame(5, ""), LIMIT), Peer::Sent::Done);
  ASSERT_TRUE(agent_peer.next_of(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, LIMIT))
      << "seed " << seed << "\n" << tail(service.log_text());
  vantor::GetAnalyticsDataResponse history;
  for (int i = 0; i < 3; ++i) {
    auto* item = history.add_items();
    item->set_timestamp(1767225600 + i);
    item->set_cpu_usage(10 + i);
  }
  ASSERT_EQ(agent_peer.send(frame(6, history.SerializeAsString()), LIMIT), Peer::Sent::Done);
  auto charts = first_message<vantor::GetAnalyticsDataResponse>(
      *ui, vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE,
      // The flood's own agent may have sent answers of three items too, still on their way.
      [](const vantor::GetAnalyticsDataResponse& m) {
        return m.items_size() == 3 && m.items(0).timestamp() == 1767225600 &&
               m.items(2).timestamp() == 1767225602;
      });
  ASSERT_TRUE(charts) << "seed " << seed << "\n" << tail(service.log_text());
  EXPECT_EQ(charts->items(2).cpu_usage(), 12u);

  // A plug-in's incident becomes a notice at the desktop program, and then a history entry.
  const std::string id = "storm-check-" + std::to_string(seed);
  constexpr std::int64_t when = 4102444799;
  pellis::Incident incident;
  incident.set_id(id);
  incident.set_user_id("storm-check");
  incident.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  incident.set_vantor_event_type(vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  incident.mutable_timestamp()->set_seconds(when);
  (*incident.mutable_parameters())["process_name"] = "renderd";
  (*incident.mutable_parameters())["cpu_usage"] = "97";
  ASSERT_TRUE(run.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT, incident.SerializeAsString(), LIMIT));
  auto notice = first_message<ui::AlertDisplayInfo>(
      *ui, vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
      [&](const ui::AlertDisplayInfo& m) { return m.incident_id() == id; });
  ASSERT_TRUE(notice) << "seed " << seed << "\n" << tail(service.log_text());

  ui::GetEventsRequest page;
  page.set_min_timestamp(when - 1);
  page.set_max_timestamp(when);
  ASSERT_EQ(ui->send(frame(23, page.SerializeAsString()), LIMIT), Peer::Sent::Done);
  auto answer = ui->next_of(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT);
  ASSERT_TRUE(answer) << "seed " << seed << "\n" << tail(service.log_text());
  ui::GetEventsResponse events_page;
  ASSERT_TRUE(events_page.ParseFromString(answer->payload));
  EXPECT_TRUE(events_page.success()) << events_page.error();
  ASSERT_EQ(events_page.events_size(), 1);
  EXPECT_EQ(events_page.events(0).incident_id(), id);

  // The orderly stop, and nothing from the sanitizers (leaks are reported at exit).
  service.send_signal(SIGINT);
  auto status = service.wait(60s);
  ASSERT_TRUE(status) << "no exit after SIGINT; seed " << seed;
  const std::string errors = service.stderr_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "status " << *status << "; seed " << seed << "\n" << errors << tail(service.log_text());
  for (const char* report_mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(report_mark), std::string::npos) << "seed " << seed << "\n" << errors;
  }
  // Line breaks and carriage returns in the texts of every field made no line of their own.
  EXPECT_TRUE(fixtures::holds_only_records(service.log_text(), {service.pid()})) << "seed " << seed;
}

}  // namespace
