/*
 * Builds the default templates and brand profile from JSON, and keeps the stored configuration and
 * assets in step with the portal. Defaults come from a file, or from embedded text when it cannot
 * be read. The sync loop runs the configuration step, then the assets step; both send the stored
 * version, take an empty reply as "unchanged", and record a new version after the data is in
 * place. The database lock is not held while the portal is asked. The assets lock covers writing,
 * unpacking and recording one archive, whose entries go through a partial file that is renamed
 * into place.
 */
#include "service/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/run_blocking.h"
#include "base/text.h"
#include "logger/logger.h"
#include "pellis/template.pb.h"
#include "proto/json.h"
#include "service/db.h"
#include "service/portal_client.h"

namespace config {

namespace {

// The whole file as UTF-8 text, or the reason it could not be read.
base::Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty()) return base::Error("no file path");
  // Opening a directory as a stream can succeed and fail only at the first read, so it is ruled
  // out first. A path that cannot be examined counts as "not a directory" here, and the open below
  // reports the reason.
  if (std::filesystem::is_directory(path, ec)) return base::Error("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Error("read error");
  if (!text::is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
  return text;
}

// Parses `text` and rejects a known member given twice in one object at `member_depth` (1 = the
// top object, 2 = an object that is a member value of the top object). Without this the reader
// would silently keep the last of the two values.
base::Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text,
                                                        std::size_t member_depth,
                                                        const std::set<std::string>& known) {
  // One set of seen names per object still open, so the size is the object depth; arrays add no
  // level. With member_depth 2, {"a":{"version":1,"version":2}} reaches size 2 inside "a", and the
  // second "version" fails to insert and is reported. "a" itself is seen at size 1 and is not
  // checked.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (open_objects.size() == member_depth && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (known.contains(key) && !open_objects.back().insert(key).second && !duplicate) {
            duplicate = key;
          }
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value in the result. The parse runs to its end even after a
    // duplicate, so a syntax error further on is reported instead of the duplicate.
    return true;
  };
  try {
    auto json = nlohmann::json::parse(text.begin(), text.end(), callback);
    if (duplicate) return base::Error(fmt::format("duplicate field `{}`", *duplicate));
    return json;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
}

const char* json_type_name(const nlohmann::json& value) { return value.type_name(); }

// The object must already be known to be one. A member that is present but null is a type error,
// not a missing field.
base::Result<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return base::Error(fmt::format("missing field `{}`", name));
  if (!it->is_string()) {
    return base::Error(fmt::format("invalid type for field `{}`: {}, expected a string", name,
                                   json_type_name(*it)));
  }
  return it->get<std::string>();
}

// Reads a whole number between min and max. The unsigned branch compares with max only, so min
// must not be above 0 and max must not be negative; the callers pass the limits of signed types.
base::Result<std::int64_t> integer_member(const nlohmann::json& object, const char* name,
                                          std::int64_t min, std::int64_t max) {
  auto it = object.find(name);
  if (it == object.end()) return base::Error(fmt::format("missing field `{}`", name));
  // The reader stores non-negative numbers as unsigned, and is_number_integer is true for those
  // too, so this test comes first. For a 32-bit field 3000000000 is refused here as out of range,
  // -5 goes to the signed branch, and 1.0 is a type error.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // Compared as unsigned before the cast: a value above INT64_MAX would otherwise turn negative
    // and slip past the limit.
    if (value > static_cast<std::uint64_t>(max)) {
      return base::Error(fmt::format("invalid value for field `{}`: {} out of range", name, value));
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < min || value > max) {
      return base::Error(fmt::format("invalid value for field `{}`: {} out of range", name, value));
    }
    return value;
  }
  return base::Error(fmt::format("invalid type for field `{}`: {}, expected an integer", name,
                                 json_type_name(*it)));
}

base::Result<bool> bool_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return base::Error(fmt::format("missing field `{}`", name));
  if (!it->is_boolean()) {
    return base::Error(fmt::format("invalid type for field `{}`: {}, expected a boolean", name,
                                   json_type_name(*it)));
  }
  return it->get<bool>();
}

// One entry of the templates file, before its "event_config" is turned into an EventConfig.
struct TemplateEntry {
  std::string template_id;
  std::string brand_profile_id;
  std::int32_t product_type = 0;
  bool enabled = false;
  std::int64_t version = 0;
  nlohmann::json event_config;
};

// Checks the members in a fixed order and stops at the first problem, which is prefixed with the
// entry's name, as in "x: missing field `version`". Members it does not know are ignored.
base::Result<TemplateEntry> read_entry(const std::string& name, const nlohmann::json& value) {
  auto fail = [&](const base::Error& e) {
    return base::Error(fmt::format("{}: {}", name, e.message()));
  };
  if (!value.is_object()) {
    return base::Error(fmt::format("{}: invalid type: {}, expected an EventTemplateEntry object",
                                   name, json_type_name(value)));
  }
  TemplateEntry entry;
  auto template_id = string_member(value, "template_id");
  if (!template_id) return fail(template_id.error());
  auto brand = string_member(value, "brand_profile_id");
  if (!brand) return fail(brand.error());
  auto product_type = integer_member(value, "product_type", INT32_MIN, INT32_MAX);
  if (!product_type) return fail(product_type.error());
  auto enabled = bool_member(value, "enabled");
  if (!enabled) return fail(enabled.error());
  auto version = integer_member(value, "version", INT64_MIN, INT64_MAX);
  if (!version) return fail(version.error());
  auto config = value.find("event_config");
  // Only presence is checked here. The content is judged when it is converted to a message, where
  // a failure costs this one entry and not the whole file.
  if (config == value.end()) return fail(base::Error("missing field `event_config`"));
  entry.template_id = std::move(*template_id);
  entry.brand_profile_id = std::move(*brand);
  // Lossless, because integer_member has already held the value to the 32-bit range.
  entry.product_type = static_cast<std::int32_t>(*product_type);
  entry.enabled = *enabled;
  entry.version = *version;
  entry.event_config = *config;
  return entry;
}

// The fallback replaces a file that cannot be read or is not UTF-8. A readable file with bad JSON,
// or an empty one, is returned as it is and fails in the parser instead.
std::string read_or_fallback(const std::filesystem::path& path, std::string_view fallback,
                             std::string_view what) {
  auto text = read_text_file(path);
  if (text) return std::move(*text);
  QLOG_WARN("Failed to read default {} file {}: {}, using embedded fallback", what, path.string(),
            text.error().message());
  return std::string(fallback);
}

}  // namespace

// Failures act at two levels. Bad JSON, or one entry with a missing or mistyped member, empties
// the whole result; an event_config that does not convert drops only its own entry. Of three
// entries, one without "version" gives an empty map, while one with an unconvertible event_config
// leaves two templates.
db::TemplateMap parse_default_templates(std::string_view text) {
  static const std::set<std::string> known = {"template_id", "brand_profile_id", "product_type",
                                              "enabled",     "version",          "event_config"};
  // The lambda gives the early-return macros a function of their own to leave, so every structural
  // error meets in the single check below.
  auto parsed = [&]() -> base::Result<std::vector<std::pair<std::string, TemplateEntry>>> {
    // Depth 2 is where the members of an entry sit. The entry names are at depth 1 and are not
    // compared, so of two entries with the same name the reader keeps the last.
    ASSIGN_OR_RETURN(auto json, parse_rejecting_duplicates(text, 2, known));
    if (!json.is_object()) {
      return base::Error(
          fmt::format("invalid type: {}, expected a map", json_type_name(json)));
    }
    std::vector<std::pair<std::string, TemplateEntry>> entries;
    for (auto it = json.begin(); it != json.end(); ++it) {
      ASSIGN_OR_RETURN(auto entry, read_entry(it.key(), it.value()));
      entries.emplace_back(it.key(), std::move(entry));
    }
    return entries;
  }();
  if (!parsed) {
    // The reader's message can quote the file, member names included.
    QLOG_ERROR("Failed to parse default templates JSON: {}",
               text::escape_control(parsed.error().message()));
    return {};
  }

  db::TemplateMap templates;
  for (auto& [name, entry] : *parsed) {
    auto config = proto::message_from_json<pellis::EventConfig>(entry.event_config);
    if (!config) {
      const auto text_of_error =
          fmt::format("Failed to parse EventConfig from JSON: {}", config.error().message());
      QLOG_ERROR("Failed to create template for {}: {}", text::escape_control(name),
                 text::escape_control(text_of_error));
      continue;
    }
    db::EventTemplate tmpl;
    tmpl.template_id = std::move(entry.template_id);
    tmpl.brand_profile_id = std::move(entry.brand_profile_id);
    tmpl.product_type = entry.product_type;
    // The member name in the file serves as both the event type in the record and the key of the
    // map.
    tmpl.event_type = name;
    tmpl.enabled = entry.enabled;
    tmpl.version = entry.version;
    // The record holds the message in its binary form, not the JSON text it was read from.
    if (!config->SerializeToString(&tmpl.event_config_data)) {
      QLOG_ERROR("Failed to create template for {}: {}", text::escape_control(name),
                 "Failed to encode EventConfig");
      continue;
    }
    templates.insert_or_assign(name, std::move(tmpl));
  }
  QLOG_INFO("Loaded {} default templates from JSON", templates.size());
  return templates;
}

// A single failure gives up the whole profile: the result then has an empty name, an empty logo
// path and the fallback colour, never a mix of read and default values. Duplicates are looked for
// at depth 1, as the members sit directly in the top object.
db::BrandProfileInfo parse_default_brand_profile(std::string_view text) {
  static const std::set<std::string> known = {"company_name", "logo_path", "theme_color"};
  auto parsed = [&]() -> base::Result<db::BrandProfileInfo> {
    ASSIGN_OR_RETURN(auto json, parse_rejecting_duplicates(text, 1, known));
    if (!json.is_object()) {
      return base::Error(fmt::format("invalid type: {}, expected struct BrandProfileInfo",
                                     json_type_name(json)));
    }
    ASSIGN_OR_RETURN(auto company, string_member(json, "company_name"));
    ASSIGN_OR_RETURN(auto logo, string_member(json, "logo_path"));
    ASSIGN_OR_RETURN(auto color, string_member(json, "theme_color"));
    return db::BrandProfileInfo{std::move(company), std::move(logo), std::move(color)};
  }();
  if (!parsed) {
    QLOG_ERROR("Failed to parse default brand profile JSON: {}",
               text::escape_control(parsed.error().message()));
    return db::BrandProfileInfo{"", "", std::string(FALLBACK_THEME_COLOR)};
  }
  return std::move(*parsed);
}

db::TemplateMap load_default_templates(const std::filesystem::path& assets_dir) {
  return parse_default_templates(read_or_fallback(
      assets_dir / DEFAULT_TEMPLATES_FILE, DEFAULT_TEMPLATES_JSON, "templates"));
}

db::BrandProfileInfo load_default_brand_profile(const std::filesystem::path& assets_dir) {
  return parse_default_brand_profile(read_or_fallback(
      assets_dir / DEFAULT_BRAND_PROFILE_FILE, DEFAULT_BRAND_PROFILE_JSON, "brand profile"));
}

// Differs from the overload taking a folder only in where the path comes from; the fallback and
// the parsing are shared.
db::TemplateMap load_default_templates() {
  return parse_default_templates(
      read_or_fallback(paths::asset_file_path(std::string(DEFAULT_TEMPLATES_FILE)),
                       DEFAULT_TEMPLATES_JSON, "templates"));
}

db::BrandProfileInfo load_default_brand_profile() {
  return parse_default_brand_profile(
      read_or_fallback(paths::asset_file_path(std::string(DEFAULT_BRAND_PROFILE_FILE)),
                       DEFAULT_BRAND_PROFILE_JSON, "brand profile"));
}

}  // namespace config

// ---- Sync with the portal -------------------------------------------------------------------
namespace config {

using notification_app::NotificationAppRef;

namespace {

// ---- Files -------------------------------------------------------------------------------------

std::string errno_text(int error) { return std::generic_category().message(error); }

// Sole owner of a file descriptor. Copying is deleted because two owners would close the same
// number twice, the second time perhaps hitting a file opened since. The destructor closes
// silently and serves the error paths; a successful write should end with close(), which reports
// failure.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; reports a failed close (a write that did not reach the file).
  base::Status close(const std::filesystem::path& path) {
    int fd = fd_;
    // Cleared before the system call, so the destructor does not close the number again even when
    // this close fails. A second call finds -1 and succeeds without doing anything.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      return base::Error(fmt::format("Failed to close {}: {}", text::escape_control(path.string()), errno_text(errno)));
    }
    return {};
  }

 private:
  int fd_;
};

// Creates or truncates a regular file for writing. An existing link at the path is not
// followed (the open fails), and anything but a regular file there is refused without blocking.
base::Result<int> create_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no reader. O_CLOEXEC keeps the
  // descriptor out of programs the service starts, and the process's umask narrows the 0666 mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  if (fd < 0) {
    return base::Error(fmt::format("Failed to create {}: {}", text::escape_control(path.string()), errno_text(errno)));
  }
  struct stat st {};
  // The check asks the open descriptor rather than the path, so it describes the very object that
  // would be written, even if the path has changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error(fmt::format("Failed to create {}: not a regular file", text::escape_control(path.string())));
  }
  // The caller now owns the descriptor and must close it; the callers here hand it to an Fd at
  // once.
  return fd;
}

// One write may take only part of the data: if 4 of 10 bytes go through, the next round starts 4
// bytes further on with 6 left. A call interrupted by a signal wrote nothing and is repeated. A
// size of 0 succeeds without a system call.
base::Status write_all(int fd, const char* data, std::size_t size,
                       const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(fmt::format("Failed to write {}: {}", text::escape_control(path.string()), errno_text(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The Assets folder (with every missing folder above it) and the archive in it.
base::Status write_archive(const std::filesystem::path& dir, const std::filesystem::path& archive,
                           const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return base::Error(fmt::format("Failed to create assets directory {}: {}", dir.string(),
                                   ec.message()));
  }
  // An archive left from an earlier run is truncated here. The descriptor goes into an Fd before
  // the write, so a failed write still closes it.
  ASSIGN_OR_RETURN(int raw, create_regular_file(archive));
  Fd fd(raw);
  TRY(write_all(fd.get(), data.data(), data.size(), archive));
  return fd.close(archive);
}

// ---- Archive entries ---------------------------------------------------------------------------

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a string first, because zip_error_fini frees the text that zip_error_strerror
  // returned.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Discarding closes the archive without writing anything back, which suits a source that is only
// read.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Both characters separate on every platform, since archives may carry names written with
// backslashes: "icons\a.png" yields "a.png" rather than one odd file name.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The file name an entry is written as: the last component of its name after normalisation
// ("." dropped, ".." removing the component before it). Nothing for a folder entry, a name
// holding NUL, an absolute name, one whose ".." parts climb above the archive's root, and one
// that normalises to nothing.
std::optional<std::string> entry_file_name(std::string_view name) {
  // The empty test must come first, as front() and back() are undefined on an empty view.
  if (name.empty() || is_separator(name.back()) || is_separator(name.front())) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    // For "img/../icons/./a.png" the list grows to img, empties again, then holds icons and a.png,
    // giving "a.png". For "a/../../b.png" the second ".." finds the list empty and the name is
    // refused.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Steps over the separator. After the last part end equals the size, so start passes it and
    // the loop ends.
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  // Folders are dropped, so "x/a.png" and "y/a.png" both become "a.png" and the later entry
  // replaces the earlier one.
  return std::string(parts.back());
}

// Looks at the text after the last dot, so "a.tar.gz" is judged as "gz". A name without a dot, or
// with its only dot in front such as ".png", has no extension and is refused.
bool extension_allowed(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(file_name.substr(dot + 1));
  // Lowers ASCII letters by hand so the result does not depend on the locale. The allowed
  // extensions must be listed in lower case to match.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::find(ALLOWED_ASSET_EXTENSIONS.begin(), ALLOWED_ASSET_EXTENSIONS.end(), ext) !=
         ALLOWED_ASSET_EXTENSIONS.end();
}

// Copies at most MAX_ZIP_ENTRY_SIZE + 1 unpacked bytes of `entry` into a new regular file at
// `file`; errors name `target`, the file it is meant to become. Returns the number of bytes
// written.
base::Result<std::uint64_t> copy_entry(zip_file_t* entry, const std::filesystem::path& file,
                                       const std::filesystem::path& target,
                                       std::vector<char>& buffer) {
  ASSIGN_OR_RETURN(int raw, create_regular_file(file));
  Fd fd(raw);
  std::uint64_t written = 0;
  // The one extra byte tells an entry of exactly the limit from a larger one: the first ends with
  // written equal to the limit, the second stops at limit + 1 for the caller to refuse. Disk use
  // stays bounded whatever size the archive declares.
  const std::uint64_t cap = MAX_ZIP_ENTRY_SIZE + 1;
  while (written < cap) {
    // The last read shrinks to what the cap still allows: with a 65536-byte buffer and 100 bytes
    // left it asks for 100. The buffer must not be empty, or a read of 0 bytes would look like the
    // end of the entry.
    auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), cap - written));
    zip_int64_t n = zip_fread(entry, buffer.data(), want);
    if (n < 0) {
      return base::Error(fmt::format("Failed to read zip entry for {}: {}", text::escape_control(target.string()),
                                     zip_file_strerror(entry)));
    }
    if (n == 0) break;
    TRY(write_all(fd.get(), buffer.data(), static_cast<std::size_t>(n), target));
    written += static_cast<std::uint64_t>(n);
  }
  // Closed before returning, so a late write error is known before the caller renames the file. On
  // an error the incomplete file stays, and the caller removes it.
  TRY(fd.close(target));
  return written;
}

// ---- The two steps -------------------------------------------------------------------------

// The records and error context of reading one stored version.
struct VersionTexts {
  // The key the version is stored under. These views point at constants with static storage, so
  // the coroutine taking a copy can use them after any suspension.
  std::string_view key;
  std::string_view what;     // "Fetching {what} with version - v: {}"
  std::string_view missing;  // no row, or not a number
  std::string_view context;  // a database error
};

constexpr VersionTexts CONFIG_VERSION_TEXTS = {db::CONFIG_VERSION_KEY, "config",
                                               "Config version not found in db",
                                               "Failed to fetch pellis config version from metadata"};
constexpr VersionTexts ASSETS_VERSION_TEXTS = {db::ASSETS_VERSION_KEY, "assets",
                                               "Assets version not found in db",
                                               "Failed to fetch assets version from metadata"};

// The stored version to send, read under the database lock.
asio::awaitable<base::Result<std::optional<std::uint64_t>>> stored_version(NotificationAppRef app,
                                                                            VersionTexts texts) {
  // Held until this coroutine ends, so it is free again before the caller starts its portal
  // request.
  auto database = co_await app->database->lock();
  auto stored = db::get_stored_version(*database, texts.key);
  // A database error ends the caller's step. A missing version is no error: it is returned as an
  // empty optional, and the request goes out without a version.
  if (!stored) co_return std::move(stored).error().context(std::string(texts.context));
  if (*stored) {
    QLOG_INFO("Fetching {} with version - v: {}", texts.what, **stored);
  } else {
    QLOG_INFO("{}", texts.missing);
  }
  co_return *stored;
}

// Works in the order fetch, write, unpack, record. A failure at any point returns before the new
// version is stored, so the next sync still sends the old one and can get the same assets again.
asio::awaitable<base::Status> assets_step(NotificationAppRef app) {
  CO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> version,
                      co_await stored_version(app, ASSETS_VERSION_TEXTS));

  CO_ASSIGN_OR_RETURN(std::optional<pellis::AssetsResponse> reply,
                      co_await portal_client::fetch_assets(app->portal, version));
  if (!reply) {
    QLOG_INFO("Assets not modified (304) - already have the latest version");
    co_return base::Status{};
  }
  QLOG_INFO("Fetched PELLIS assets: {} bytes, version: {}", reply->assets_data().size(),
            reply->assets_version());

  // One download at a time writes, unpacks and records its archive.
  auto updating = co_await app->assets_update.lock();
  const asio::any_io_executor& pool = app->portal->blocking_executor();
  // A reply without data skips the files but still has its version recorded below.
  if (!reply->assets_data().empty()) {
    std::filesystem::path dir = paths::assets_dir();
    std::filesystem::path archive = dir / ASSETS_ARCHIVE_NAME;
    std::string data = std::move(*reply->mutable_assets_data());
    // Taken now because the next statement moves the data into the lambda, and the log line after
    // the write still needs the size.
    std::size_t size = data.size();
    // Named locals: g++ 12 destroys a capturing lambda written as a temporary inside a co_await
    // expression twice.
    auto write = [dir, archive, data = std::move(data)] { return write_archive(dir, archive, data); };
    base::Status written;
    // An exception from the worker is turned into a Status, so it leaves through the same check as
    // an error the function returned.
    try {
      written = co_await base::run_blocking(pool, std::move(write));
    } catch (const std::exception& e) {
      written = base::Error(fmt::format("Failed to write assets zip: {}", e.what()));
    }
    CO_TRY(std::move(written));
    QLOG_INFO("Wrote assets zip ({} bytes) to {}", size, archive.string());

    auto extract = [archive, dir] { return extract_assets_zip(archive, dir); };
    base::Status extracted;
    try {
      extracted = co_await base::run_blocking(pool, std::move(extract));
    } catch (const std::exception& e) {
      extracted = base::Error(fmt::format("Assets extraction task failed: {}", e.what()));
    }
    // Returning here leaves the archive in the folder; the next download truncates and rewrites
    // it.
    CO_TRY(std::move(extracted));
    QLOG_INFO("Extracted assets to {}", dir.string());

    std::error_code ec;
    // remove() returns false without an error code when the file is already gone, hence the two
    // texts. Either case is only a warning, as the assets are in place by now.
    if (!std::filesystem::remove(archive, ec) || ec) {
      QLOG_WARN("Failed to remove temporary zip file {}: {}", archive.string(),
                ec ? ec.message() : std::string("no such file"));
    }
  }

  // An unset version field reads as 0. Recording it would overwrite the version already known, so
  // it is skipped.
  if (reply->assets_version() != 0) {
    {
      // The inner block frees the database before the log line. This lock is taken while
      // assets_update is held, so code holding the database must not wait for assets_update, or
      // the two tasks could block each other.
      auto database = co_await app->database->lock();
      if (base::Status stored = db::store_assets_version(*database, reply->assets_version());
          !stored) {
        co_return std::move(stored).error().context("Failed to update assets version in metadata");
      }
    }
    QLOG_INFO("Updated assets version to {}", reply->assets_version());
  }
  co_return base::Status{};
}

}  // namespace

// ---- Tasks and fetches ---------------------------------------------------------------------------

asio::awaitable<void> run_config_sync(NotificationAppRef app, svc::ShutdownReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  QLOG_INFO("Starting periodic config sync task (interval: {} hours)",
            std::chrono::duration_cast<std::chrono::hours>(CONFIG_SYNC_INTERVAL).count());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is now, so the first sync runs at start-up instead of one interval later.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    // Whichever finishes first cancels the other, and index 1 means the shutdown side. The
    // returned flag is not needed: a sent shutdown and a broadcast whose senders are gone both end
    // the loop. Shutdown is looked at between syncs, so one already running finishes first.
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown.recv());
    if (woke.index() == 1) {
      QLOG_INFO("Config sync task: Received shutdown signal, exiting");
      co_return;
    }
    // Counted from the planned tick, not from the end of the work, so a slow sync does not shift
    // the schedule. If one overruns a whole interval, the next wait ends at once.
    next_tick += CONFIG_SYNC_INTERVAL;
    QLOG_INFO("Config sync task: Fetching PELLIS configuration and assets");
    base::Status fetched = co_await fetch_and_store(app);
    if (!fetched) {
      // A failed sync is only logged; the next attempt comes at the next regular tick.
      QLOG_ERROR("Config sync task: Failed to fetch/store config: {}", fetched.error().message());
    }
  }
}

asio::awaitable<base::Status> fetch_and_store(NotificationAppRef app) {
  // Both steps go ahead of desktop requests, so none comes between them.
  svc::PriorityGate::Pass pass = app->portal->service_calls.enter();
  // If the configuration fails, the assets are not asked for and the caller gets the error. A
  // failure of the assets step is dealt with inside that step and still counts as success here.
  CO_TRY(co_await fetch_and_store_config(app));
  co_await fetch_and_store_assets(app);
  co_return base::Status{};
}

asio::awaitable<base::Status> fetch_and_store_config(NotificationAppRef app) {
  CO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> version,
                      co_await stored_version(app, CONFIG_VERSION_TEXTS));

  CO_ASSIGN_OR_RETURN(std::optional<pellis::ConfigResponse> reply,
                      co_await portal_client::fetch_config(app->portal, version));
  if (!reply) {
    QLOG_INFO("Config not modified (304) - already have the latest version");
    co_return base::Status{};
  }
  QLOG_INFO("Fetched PELLIS config: {} templates, {} brand profiles, version: {}",
            reply->templates_size(), reply->brand_profiles_size(), reply->pellis_config_version());

  // Locked only once the reply is there, and kept for both writes, so no other holder of the lock
  // sees the new configuration beside the old version. The data goes first: if storing it fails,
  // the old version stays and the next sync sends that one again.
  auto database = co_await app->database->lock();
  CO_TRY(db::store_config(*database, *reply));
  if (reply->pellis_config_version() != 0) {
    if (base::Status stored = db::store_config_version(*database, reply->pellis_config_version());
        !stored) {
      co_return std::move(stored).error().context(
          "Failed to update pellis config version in metadata");
    }
    QLOG_INFO("Updated pellis config version to {}", reply->pellis_config_version());
  }
  co_return base::Status{};
}

asio::awaitable<void> fetch_and_store_assets(NotificationAppRef app) {
  base::Status done = co_await assets_step(app);
  if (!done) {
    // Logged before the next call, which moves the error away.
    QLOG_ERROR("Failed to fetch/store assets after config update: {}", done.error().message());
    co_await notification_app::handle_auth_failure(app, std::move(done).error());
  }
}

// ---- Extraction ------------------------------------------------------------------------------

base::Status extract_assets_zip(const std::filesystem::path& archive_path,
                                const std::filesystem::path& target_dir) {
  int raw = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    return base::Error(
        fmt::format("Failed to open {}: {}", archive_path.string(), errno_text(errno)));
  }
  int open_error = 0;
  // On success the archive owns the descriptor.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(raw, 0, &open_error));
  if (!archive) {
    ::close(raw);
    return base::Error(fmt::format("Failed to read zip archive {}: {}", archive_path.string(),
                                   zip_error_text(open_error)));
  }

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // A negative count is caught before the cast, which would turn it into a huge number. The limit
  // is checked before any entry is unpacked, so a refused archive leaves the folder untouched.
  if (count < 0 || static_cast<std::uint64_t>(count) > MAX_ZIP_ENTRIES) {
    return base::Error(fmt::format("Zip archive contains too many entries: {} (max: {})", count,
                                   MAX_ZIP_ENTRIES));
  }

  // One buffer serves every entry, so memory use does not grow with the size of the assets.
  std::vector<char> buffer(64 * 1024);
  // Sums the bytes really unpacked across entries; skipped entries add nothing.
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // Declared inside the loop so that each entry is closed at the end of its round, on continue
    // and return too, and always before the archive it belongs to.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) {
      return base::Error(fmt::format("Failed to open zip entry {}: {}", i,
                                     zip_strerror(archive.get())));
    }
    // Asks for the name's bytes as stored, without conversion. The pointer belongs to the archive,
    // and entry_file_name copies what it keeps.
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) {
      return base::Error(fmt::format("Failed to read the name of zip entry {}: {}", i,
                                     zip_strerror(archive.get())));
    }
    std::optional<std::string> file_name = entry_file_name(raw_name);
    if (!file_name) continue;  // a folder, or a name outside the archive's root
    if (!extension_allowed(*file_name)) {
      QLOG_WARN("Skipping zip entry {}: extension not in allowlist",
                text::escape_control(*file_name));
      continue;
    }
    // The extension test does not cover this: "a.png:x.png" has "png" after its last dot and would
    // pass.
    if (file_name->find(':') != std::string::npos) {
      QLOG_WARN("Skipping zip entry with ADS marker: {}", text::escape_control(*file_name));
      continue;
    }

    // The entry is unpacked beside its place and takes its name only once complete and within
    // the limits: a write that fails (a full disk) never leaves a cut-off file under an
    // asset's name, nor replaces a good earlier one with it.
    std::filesystem::path target = target_dir / *file_name;
    // Lies in the target folder so the rename stays within one file system. The name is the same
    // for every entry, so two extractions into one folder must not run at once; assets_step
    // ensures that for its own calls by holding assets_update.
    std::filesystem::path partial = target_dir / PARTIAL_ENTRY_NAME;
    auto drop_partial = [&partial] {
      // A failed removal is ignored so that the caller reports the error that led here.
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
    };
    // Only a regular file is ever replaced; a link there is neither followed nor replaced.
    if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return base::Error(fmt::format("Failed to create {}: not a regular file",
                                     text::escape_control(target.string())));
    }
    base::Result<std::uint64_t> copied = copy_entry(entry.get(), partial, target, buffer);
    if (!copied) {
      drop_partial();
      return std::move(copied).error();
    }
    // At most the limit + 1, so the size in the message below tells where copying stopped, not how
    // large the entry would have become.
    const std::uint64_t written = *copied;
    if (written > MAX_ZIP_ENTRY_SIZE) {
      drop_partial();
      zip_stat_t st;
      zip_stat_init(&st);
      std::uint64_t declared = 0;
      // The declared size is used only in the message, and stays 0 if the archive gives none. The
      // decision rests on the bytes actually unpacked.
      if (zip_stat_index(archive.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
        declared = st.size;
      }
      return base::Error(
          fmt::format("Zip entry {} decompressed to {} bytes (declared {}), exceeds limit {}",
                      text::escape_control(*file_name), written, declared, MAX_ZIP_ENTRY_SIZE));
    }
    total += written;
    // The entry that crosses the limit is dropped, while those already renamed stay. The returned
    // error keeps assets_step from recording the new version.
    if (total > MAX_ZIP_TOTAL_SIZE) {
      drop_partial();
      return base::Error(fmt::format("Zip archive exceeds total extraction size limit of {} bytes",
                                     MAX_ZIP_TOTAL_SIZE));
    }
    // Replaces an existing file in one step, so a reader finds either the old asset or the
    // complete new one.
    if (::rename(partial.c_str(), target.c_str()) != 0) {
      // Saved first, because removing the partial file can overwrite errno.
      const int error = errno;
      drop_partial();
      return base::Error(
          fmt::format("Failed to move {} into place: {}", text::escape_control(target.string()),
                      errno_text(error)));
    }
  }
  // Also reached when the archive has no entries or every entry was skipped; neither counts as an
  // error.
  return {};
}

}  // namespace config
