// Configuration and assets sync against a fake portal over real TLS, with archives built here
// by libzip, and the extraction of hostile archives.
//
// The program runs in an isolated root (see portal_client_test.cpp) whose /Library is a folder
// of the test, so the service's own Assets folder is a private one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <random>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/paths.h"
#include "logger/logger.h"
#include "pellis/assets.pb.h"
#include "pellis/config.pb.h"
#include "service/config.h"
#include "service/db.h"
#include "service/notification_app.h"
#include "service/portal_client.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zip_archive.h"
#include "tests/service/portal_test_main.h"
#include "tests/fixtures/test_runtime.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fixtures::FakePortal;
using fixtures::ScriptedReply;

// Two groups of tests share this environment, which supplies the certificates and the log file
// they read. The first group calls the zip extraction directly on archives built in memory and
// compares the whole folder tree with the expected one. The second group runs configuration and
// assets fetches through a real database, client and application object: replies are queued on the
// portal first, then a fetch runs, then files, stored versions, recorded requests and log lines
// are checked. Much of what the service does shows only in its log, so the log is flushed before
// it is read.
test_support::PortalTestEnvironment g_env;

// ---- Archives --------------------------------------------------------------------------------

using Entry = fixtures::ZipEntry;
using fixtures::make_zip;

// Replaces every occurrence of `from` (a name in the local and central headers) with `to` of
// the same length.
std::string patch(std::string bytes, const std::string& from, const std::string& to) {
  // Replacing in place keeps every offset and length field in the archive valid, which is why both
  // names need the same length. Searching on from at + 1 finds the second copy of the name, in the
  // central directory.
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

// Sets the declared uncompressed size of the only entry in both of its headers.
std::string declare_size(std::string bytes, std::uint32_t size) {
  // Writes the size as four little-endian bytes, lowest first: 100 becomes 64 00 00 00 in hex.
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  // In the zip format the uncompressed size sits 22 bytes into a local header and 24 bytes into a
  // central one. Only the first header of each kind is found, so the archive must hold exactly one
  // entry.
  put(bytes.find("PK\x03\x04") + 22);
  put(bytes.find("PK\x01\x02") + 24);
  return bytes;
}

// Names are distinct and zero-padded (f000.png, f001.png, ...), so a count maps directly to a
// number of files. The fill letter starts again at 'a' after 26 entries.
std::vector<Entry> numbered(int count, std::size_t size, const std::string& ext = "png") {
  std::vector<Entry> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({fmt::format("f{:03}.{}", i, ext), std::string(size, static_cast<char>('a' + i % 26))});
  }
  return out;
}

// Every path below `root`, relative, with "/" after folders and "@" after links.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // A missing folder gives the same empty set as an empty one, because iterating over a missing
  // path would throw.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // The link test comes first because is_directory() follows links, so a link to a folder would
    // otherwise be listed as a folder.
    if (it->is_symlink()) {
      rel += "@";
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.insert(rel);
  }
  return out;
}

// ---- Extraction of hostile and ordinary archives ------------------------------------------------

struct ExtractCase {
  std::string label;
  std::string archive;
  std::string error;                          // "" for success, else the start of the message
  // Filled in for failing cases too: entries written before the failing one stay on disk.
  std::map<std::string, std::size_t> files;   // what the target folder holds afterwards
};

TEST(ExtractAssetsZip, LimitsNamesAndHostileEntries) {
  // Two million zero bytes behind a header that claims 100. The expected message reports 512001
  // bytes, so reading stops one byte past the limit of 512000, whatever size was declared.
  std::string bomb = declare_size(make_zip({{"bomb.png", std::string(2'000'000, '\0')}}), 100);
  std::string truncated = make_zip(numbered(3, 1000));
  // A zip's central directory is at its end, so cutting off the second half removes it and the
  // archive cannot be opened at all. That is why this case expects no files.
  truncated.resize(truncated.size() / 2);
  const std::string nul = std::string(1, '\0');
  // Underscores are placed first and swapped for NUL bytes afterwards, which keeps the name
  // lengths. The first name ends in .txt and is dropped by its extension; the second ends in .png
  // and is kept as "nul evil.png".
  std::string nul_name = patch(
      patch(make_zip({{"evil_png.txt", "x"}, {"nul_evil.png", "y"}, {"ok.png", "z"}}),
            "evil_png.txt", "evil" + nul + "png.txt"),
      "nul_evil.png", "nul" + nul + "evil.png");

  std::map<std::string, std::size_t> hundred;
  for (const auto& e : numbered(100, 10)) hundred[e.name] = 10;
  // Ten files make 5,000,000 bytes, below the total limit of 5,242,880; the eleventh would bring
  // 5,500,000. The first ten therefore remain when the archive is refused.
  std::map<std::string, std::size_t> ten_of_eleven;
  for (const auto& e : numbered(10, 500'000)) ten_of_eleven[e.name] = 500'000;

  // Entries are flattened to their last name component: "icons/app.svg" lands as app.svg, and
  // backslashes separate folders as well. A path is judged after its dots are resolved, so
  // "a/./b/../in.png" stays inside and is kept, while "a/../../up.png" leaves the root and is
  // skipped. The link entry becomes an ordinary file holding its 11-byte target text,
  // "/etc/passwd".
  const std::vector<ExtractCase> cases = {
      {"100 entries", make_zip(numbered(100, 10)), "", hundred},
      {"101 entries", make_zip(numbered(101, 10)), "Zip archive contains too many entries: 101 (max: 100)", {}},
      {"exactly the entry limit, stored", make_zip({{"max.png", std::string(512'000, 'x'), false}}), "",
       {{"max.png", 512'000}}},
      {"one byte over the entry limit",
       make_zip({{"ok.png", "1"}, {"big.png", std::string(512'001, 'x')}}),
       "Zip entry big.png decompressed to 512001 bytes (declared 512001), exceeds limit 512000",
       {{"ok.png", 1}}},
      {"eleven files of 500,000 bytes", make_zip(numbered(11, 500'000)),
       "Zip archive exceeds total extraction size limit of 5242880 bytes", ten_of_eleven},
      {"a bomb declaring 100 bytes", bomb, "Zip entry bomb.png decompressed to 512001 bytes (declared 100)", {}},
      {"names outside the root",
       make_zip({{"../../evil.png", "e"}, {"/etc/x.png", "x"}, {"a/../../up.png", "u"},
                 {"a/./b/../in.png", "i"}, {"..", "d"}, {"icons/", ""}, {"icons/app.svg", "<svg/>"},
                 {"win\\dir\\w.png", "w"}}),
       "", {{"in.png", 1}, {"app.svg", 6}, {"w.png", 1}}},
      {"extensions and stream markers",
       make_zip({{"logo.PNG", "l"}, {"photo.JpEg", "p"}, {"notes.txt", "n"}, {"archive.tar", "t"},
                 {".png", "h"}, {"a:b.png", "a"}, {"noext", "x"}, {"data.json", "{}"}}),
       "", {{"logo.PNG", 1}, {"photo.JpEg", 1}, {"data.json", 2}}},
      // The reader shows a NUL in a name as a space: such a name never reaches a path with it.
      {"names holding NUL", nul_name, "", {{"ok.png", 1}, {"nul evil.png", 1}}},
      {"a symbolic-link entry", make_zip({{"link.png", "/etc/passwd", true, false, true}}), "",
       {{"link.png", 11}}},
      {"an encrypted entry", make_zip({{"first.png", "1"}, {"secret.png", "s", true, true}}),
       "Failed to open zip entry 1: ", {{"first.png", 1}}},
      {"a truncated archive", truncated, "Failed to read zip archive ", {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixtures::TempDir dir("quenlow-extract");
    // Assets lies two levels below the temporary folder, so "../../evil.png" would land in that
    // folder and "a/../../up.png" in box. Both places are covered by the tree comparison below.
    fs::path box = dir / "box";
    fs::path assets = box / "Assets";
    fs::create_directories(assets);
    fs::path archive = dir / "update.zip";
    fixtures::write_file(archive, c.archive);

    base::Status result = config::extract_assets_zip(archive, assets);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().chain();
    } else {
      // Fatal, since the next line reads error(), which needs a failed result.
      ASSERT_FALSE(result);
      // rfind with position 0 matches only at the start, so this is a prefix test. Some messages
      // go on with further text after the part given in the table.
      EXPECT_EQ(result.error().message().rfind(c.error, 0), 0U) << result.error().message();
    }
    // Nothing beside the archive and the files in Assets, no link, no folder.
    std::set<std::string> expected_tree = {"box/", "box/Assets/", "update.zip"};
    for (const auto& [name, size] : c.files) {
      expected_tree.insert("box/Assets/" + name);
      fs::path file = assets / name;
      // symlink_status() looks at the path itself; a plain status would follow a link and accept
      // its target as a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << name;
      EXPECT_EQ(fs::file_size(file), size) << name;
    }
    EXPECT_EQ(tree(dir.path()), expected_tree);
  }
  // Checks the absolute entry name, which would escape the temporary folder and so be missed by
  // the tree comparison.
  EXPECT_FALSE(fs::exists("/etc/x.png"));
  logger::flush();
  // This is the log of the whole program run, not only of this test, so the absence checks below
  // also require that no earlier test logs those names.
  std::string log = fixtures::read_file(g_env.log_path);
  for (const char* skipped : {"notes.txt", "archive.tar", ".png", "noext"}) {
    EXPECT_NE(log.find(fmt::format("Skipping zip entry {}: extension not in allowlist", skipped)),
              std::string::npos) << skipped;
  }
  // The .png extension is allowed here, so it is the colon alone that gets this entry skipped.
  EXPECT_NE(log.find("Skipping zip entry with ADS marker: a:b.png"), std::string::npos);
  // Folders and names outside the root are skipped without a record.
  EXPECT_EQ(log.find("evil.png"), std::string::npos);
  // Also shows that extracting "icons/app.svg" does not log its folder name.
  EXPECT_EQ(log.find("icons"), std::string::npos);
}

// The entry name itself is harmless; the danger is a link already lying in Assets. Writing through
// it would change a file outside the folder, so the extraction has to fail with the entry's name
// in the message and leave the link's target untouched.
TEST(ExtractAssetsZip, AnExistingLinkAtATargetIsNotFollowed) {
  fixtures::TempDir dir("quenlow-extract");
  fs::path assets = dir / "Assets";
  fs::create_directories(assets);
  fixtures::write_file(dir / "victim.png", "precious");
  fs::create_symlink(dir / "victim.png", assets / "logo.png");
  fixtures::write_file(dir / "update.zip", make_zip({{"logo.png", "replaced"}}));

  base::Status result = config::extract_assets_zip(dir / "update.zip", assets);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("logo.png"), std::string::npos) << result.error().message();
  EXPECT_EQ(fixtures::read_file(dir / "victim.png"), "precious");
}

// ---- Fetches against the fake portal ------------------------------------------------------------

std::string encode(const google::protobuf::Message& m) { return m.SerializeAsString(); }

// One template and one brand profile, joined by the id "portal-bp". The logo name matches a file
// in the archive of the full fetch test, and only the version varies between callers.
pellis::ConfigResponse portal_config(std::uint64_t version) {
  pellis::ConfigResponse reply;
  auto* t = reply.add_templates();
  t->set_template_id("portal-tpl");
  t->set_brand_profile_id("portal-bp");
  t->set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  t->set_enabled(true);
  pellis::EventConfig config;
  config.mutable_message_content()->set_title("Portal CPU title");
  (*t->mutable_event_configs())["VANTOR_EVENT_TYPE_HIGH_CPU"] = config;
  t->mutable_updated_at()->set_seconds(1700000000);
  auto* p = reply.add_brand_profiles();
  p->set_brand_profile_id("portal-bp");
  p->set_company_name("Portal Co");
  p->set_logo_file_name("portal-logo.png");
  p->set_theme_color("#abcdef");
  p->mutable_updated_at()->set_seconds(1700000000);
  reply.set_pellis_config_version(version);
  return reply;
}

// An empty `zip` is a valid reply: it carries a version but no files.
std::string assets_reply(const std::string& zip, std::uint64_t version) {
  pellis::AssetsResponse reply;
  reply.set_assets_data(zip);
  reply.set_assets_version(version);
  return encode(reply);
}

// Each test gets its own database, portal, runtime and application object, while the Assets folder
// and the log file are shared by the program. The constructor and destructor therefore clear the
// folder, and an offset separates this test's log lines from earlier ones.
class ConfigSyncTest : public ::testing::Test {
 protected:
  ConfigSyncTest() : portal_(g_env.pki) {
    assets_ = paths::assets_dir();
    fs::remove_all(assets_);
    auto database = db::initialize(dir_ / "pellis.db", config::load_default_templates(dir_ / "defaults"),
                               config::load_default_brand_profile(dir_ / "defaults"));
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!database) throw std::runtime_error(database.error().chain());
    auto lock = std::make_shared<svc::AsyncLock<db::Database>>(rt_.executor(), std::move(*database));
    auto client = std::make_shared<portal_client::PortalClient>(rt_.executor(), rt_.blocking());
    app_ = std::make_shared<notification_app::NotificationApp>(rt_.executor(), lock, client);
    logger::flush();
    // Taken last and after a flush, so lines written by earlier tests or by the database setup
    // fall before the offset.
    log_offset_ = fs::exists(g_env.log_path) ? fs::file_size(g_env.log_path) : 0;
  }
  ~ConfigSyncTest() override {
    // Takes the database out without its lock, so a test must have finished or joined each task
    // that uses it before it ends.
    db::close(std::move(app_->database->unsafe_value()));
    fs::remove_all(assets_);
  }

  // Installs the HTTP client by way of credentials. Until it has run, a fetch ends with
  // NO_HTTP_CLIENT, which two tests use on purpose.
  void connect() {
    auto installed = rt_.run(portal_client::update_credentials(app_->portal, portal_.base_url(),
                                                              "tok", "ident"));
    ASSERT_TRUE(installed) << installed.error().chain();
  }
  base::Status fetch() { return rt_.run(config::fetch_and_store(app_)); }

  // Empty means that no version is stored; a failed read also returns empty but marks the test as
  // failed. The database lock is taken here, so callers let go of their own guard first, which is
  // why they keep it in an inner block.
  std::optional<std::uint64_t> version(std::string_view key) {
    auto g = rt_.run(app_->database->lock());
    auto v = db::get_stored_version(*g, key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  std::string log() {
    logger::flush();
    std::string text = fixtures::read_file(g_env.log_path);
    // substr() throws when the offset lies past the end, hence the size check.
    return text.size() > log_offset_ ? text.substr(log_offset_) : std::string();
  }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  // Copies the matching requests in recorded order, so index 0 is the first fetch of the test and
  // index 1 the second.
  std::vector<fixtures::RecordedRequest> requests_to(const std::string& path) {
    std::vector<fixtures::RecordedRequest> out;
    for (auto& r : portal_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order: the application object goes before the portal and the
  // runtime it works with, and the folder holding the database file goes last.
  fixtures::TempDir dir_{"quenlow-sync"};
  test_support::TestRuntime rt_;
  FakePortal portal_;
  notification_app::NotificationAppRef app_;
  fs::path assets_;
  std::uintmax_t log_offset_ = 0;
};

TEST_F(ConfigSyncTest, FetchStoresTemplatesImagesAndVersionsThenSendsThem) {
  connect();
  portal_.push_reply(FakePortal::CONFIG_PATH, {200, encode(portal_config(7))});
  portal_.push_reply(FakePortal::ASSETS_PATH,
                     {200, assets_reply(make_zip({{"portal-logo.png", "PNGDATA"}, {"icons/", ""},
                                                  {"icons/cpu.svg", "<svg/>"}}), 3)});
  base::Status done = fetch();
  ASSERT_TRUE(done) << done.error().chain();

  {
    auto g = rt_.run(app_->database->lock());
    // No template called "other" exists, so the lookup falls back to one that handles the event
    // type. Getting "portal-tpl" shows that the fetched template wins over the built-in default.
    auto tmpl = db::get_event_template(*g, "other", "VANTOR_EVENT_TYPE_HIGH_CPU");
    ASSERT_TRUE(tmpl);
    EXPECT_EQ(tmpl->template_id, "portal-tpl");
    auto brand = db::get_brand_profile(*g, "portal-bp");
    ASSERT_TRUE(brand);
    EXPECT_EQ(brand->logo_path, "portal-logo.png");
  }
  EXPECT_EQ(fixtures::read_file(assets_ / "portal-logo.png"), "PNGDATA");
  EXPECT_EQ(fixtures::read_file(assets_ / "cpu.svg"), "<svg/>");
  // The download is unpacked from update.zip inside Assets, and that file is removed once
  // extraction succeeds. The failure test below expects it to remain.
  EXPECT_FALSE(fs::exists(assets_ / "update.zip"));
  EXPECT_EQ(version(db::CONFIG_VERSION_KEY), 7U);
  EXPECT_EQ(version(db::ASSETS_VERSION_KEY), 3U);
  EXPECT_TRUE(logged("Config version not found in db"));
  EXPECT_TRUE(logged("Fetched PELLIS config: 1 templates, 1 brand profiles, version: 7"));
  EXPECT_TRUE(logged("Updated pellis config version to 7"));
  EXPECT_TRUE(logged("Assets version not found in db"));
  EXPECT_TRUE(logged("Extracted assets to " + assets_.string()));
  EXPECT_TRUE(logged("Updated assets version to 3"));

  // Unchanged on the portal: both answer 304 to the stored versions and nothing moves.
  portal_.push_reply(FakePortal::CONFIG_PATH, {304, ""});
  portal_.push_reply(FakePortal::ASSETS_PATH, {304, ""});
  ASSERT_TRUE(fetch());
  auto configs = requests_to(FakePortal::CONFIG_PATH);
  auto assets = requests_to(FakePortal::ASSETS_PATH);
  ASSERT_EQ(configs.size(), 2U);
  ASSERT_EQ(assets.size(), 2U);
  // With no stored version the request has no query at all; the second one sends the versions 7
  // and 3 saved by the first fetch.
  EXPECT_FALSE(configs[0].has_query);
  EXPECT_EQ(configs[1].query, "v=7");
  EXPECT_FALSE(assets[0].has_query);
  EXPECT_EQ(assets[1].query, "v=3");
  EXPECT_TRUE(logged("Config not modified (304) - already have the latest version"));
  EXPECT_TRUE(logged("Assets not modified (304) - already have the latest version"));
  EXPECT_EQ(version(db::CONFIG_VERSION_KEY), 7U);
  EXPECT_EQ(version(db::ASSETS_VERSION_KEY), 3U);
  EXPECT_EQ(tree(assets_), (std::set<std::string>{"portal-logo.png", "cpu.svg"}));
}

// A 304 for the configuration does not end the fetch: the assets step still runs. Its empty data
// skips the extraction, yet version 5 is stored, so the same reply is not asked for again.
TEST_F(ConfigSyncTest, EmptyArchiveRecordsTheVersionOnly) {
  connect();
  portal_.push_reply(FakePortal::CONFIG_PATH, {304, ""});
  portal_.push_reply(FakePortal::ASSETS_PATH, {200, assets_reply("", 5)});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(version(db::ASSETS_VERSION_KEY), 5U);
  EXPECT_TRUE(tree(assets_).empty());
}

TEST_F(ConfigSyncTest, ConfigFailuresAreReturnedAndSkipTheAssets) {
  // No credentials yet.
  base::Status none = fetch();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), portal_client::NO_HTTP_CLIENT);

  connect();
  portal_.push_reply(FakePortal::CONFIG_PATH, {401, "expired"});
  base::Status refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("401"), std::string::npos) << refused.error().message();
  // The configuration comes first and its failure ends the fetch, so the portal never sees an
  // assets request and no version is stored.
  EXPECT_TRUE(requests_to(FakePortal::ASSETS_PATH).empty());
  EXPECT_FALSE(version(db::CONFIG_VERSION_KEY).has_value());
}

TEST_F(ConfigSyncTest, FailedExtractionKeepsTheArchiveAndTheOldVersion) {
  connect();
  {
    auto g = rt_.run(app_->database->lock());
    // An older version is stored so that the test can tell "left at 2" from "never written".
    ASSERT_TRUE(db::store_assets_version(*g, 2));
  }
  portal_.push_reply(FakePortal::CONFIG_PATH, {304, ""});
  // 101 entries is one over the limit, so the download succeeds and the extraction fails. Keeping
  // version 2 means that the next fetch asks for the newer assets again.
  portal_.push_reply(FakePortal::ASSETS_PATH, {200, assets_reply(make_zip(numbered(101, 1)), 9)});
  EXPECT_TRUE(fetch());  // the assets step's failure is not the caller's
  EXPECT_TRUE(fs::exists(assets_ / "update.zip"));
  EXPECT_EQ(version(db::ASSETS_VERSION_KEY), 2U);
  EXPECT_TRUE(logged("Failed to fetch/store assets after config update: Zip archive contains too "
                     "many entries: 101 (max: 100)"));
  // Not an authorisation failure: the client stays.
  EXPECT_TRUE(rt_.run(app_->portal->http_client.lock())->has_value());

  // An authorisation failure of the assets call drops the client.
  portal_.push_reply(FakePortal::CONFIG_PATH, {304, ""});
  portal_.push_reply(FakePortal::ASSETS_PATH, {403, "denied"});
  EXPECT_TRUE(fetch());
  // Only the 403 removes the client, although fetch() reports success in both halves of this test.
  // The lock guard is a temporary and is released at the end of the statement.
  EXPECT_FALSE(rt_.run(app_->portal->http_client.lock())->has_value());
  EXPECT_EQ(version(db::ASSETS_VERSION_KEY), 2U);
}

// Runs both fetches at the same time and waits for both. A failed fetch comes back as a value, not
// an exception, so it does not cancel the other one. `app` is passed by value, so the coroutine
// keeps the object alive while suspended.
asio::awaitable<bool> fetch_twice(notification_app::NotificationAppRef app) {
  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = co_await (config::fetch_and_store(app) && config::fetch_and_store(app));
  co_return a.has_value() && b.has_value();
}

TEST_F(ConfigSyncTest, OverlappingFetchesUnpackOneArchiveAfterTheOther) {
  connect();
  // Two archives of the same file names: a large one that takes a while to unpack, and a small
  // one whose download ends while the first is still unpacking.
  std::mt19937 rng(7);
  auto archive = [&rng](char fill, std::size_t size) {
    std::vector<Entry> entries;
    for (int i = 0; i < 100; ++i) {
      std::string data(size, fill);
      // Random bytes barely compress, so the large archive stays near 100 x 50,000 = 5,000,000
      // bytes, just under the total limit. The fixed seed makes every run use the same data.
      for (char& c : data) c = static_cast<char>(rng());
      entries.push_back({fmt::format("img{:03}.png", i), std::move(data)});
    }
    return make_zip(entries);
  };
  // Both fetches need a configuration answer, so this reply is set as a standing one, while the
  // two assets replies are queued and used once each.
  portal_.set_reply(FakePortal::CONFIG_PATH, {304, ""});
  portal_.push_reply(FakePortal::ASSETS_PATH, {200, assets_reply(archive('A', 50'000), 11)});
  portal_.push_reply(FakePortal::ASSETS_PATH, {200, assets_reply(archive('B', 100), 12)});
  EXPECT_TRUE(rt_.run(fetch_twice(app_)));

  // The results above do not show a failed assets step, so the log has to be searched for it.
  EXPECT_FALSE(logged("Failed to fetch/store assets")) << log();
  EXPECT_FALSE(fs::exists(assets_ / "update.zip"));
  std::set<std::size_t> sizes;
  for (int i = 0; i < 100; ++i) {
    std::string data = fixtures::read_file(assets_ / fmt::format("img{:03}.png", i));
    // File size identifies the archive: 50,000 bytes for the first, 100 for the second. Two
    // different sizes would mean that the two extractions were mixed.
    sizes.insert(data.size());
  }
  // Every file comes from the same (the later) archive.
  ASSERT_EQ(sizes.size(), 1U);
  auto v = version(db::ASSETS_VERSION_KEY);
  ASSERT_TRUE(v);
  // Either update may finish last, so no fixed winner is expected. The stored version has to match
  // the files on disk: 11 with 50,000-byte files, 12 with 100-byte ones.
  EXPECT_EQ(*v, *sizes.begin() == 50'000 ? 11U : 12U);
}

TEST_F(ConfigSyncTest, AnAssetsUpdateWaitsForTheOneInProgress) {
  connect();
  portal_.push_reply(FakePortal::ASSETS_PATH, {200, assets_reply(make_zip({{"one.png", "1"}}), 4)});
  // Another update holds the Assets folder: the download may arrive, but nothing is written.
  auto held = rt_.run(app_->assets_update.lock());
  // Started in the background, because waiting for it here while holding the lock would never end.
  // It calls the assets step directly, so no configuration reply is queued.
  auto done = asio::co_spawn(rt_.executor(), config::fetch_and_store_assets(app_), asio::use_future);
  // Polls for up to 30 seconds (3000 x 10 ms) until the download is logged. From then on only the
  // held lock keeps the update from writing.
  for (int i = 0; i < 3000 && !logged("Fetched PELLIS assets"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(logged("Fetched PELLIS assets")) << log();
  // Gives an update that ignored the lock time to write something, so that the three checks below
  // mean more than "not yet".
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(assets_ / "update.zip"));
  EXPECT_FALSE(fs::exists(assets_ / "one.png"));
  EXPECT_FALSE(version(db::ASSETS_VERSION_KEY).has_value());

  held.unlock();
  // Waits for the update to end before its results are read, and rethrows an exception if it ended
  // with one.
  done.get();
  EXPECT_EQ(fixtures::read_file(assets_ / "one.png"), "1");
  EXPECT_EQ(version(db::ASSETS_VERSION_KEY), 4U);
}

TEST_F(ConfigSyncTest, DailyTaskFetchesAtOnceAndStopsOnShutdown) {
  portal_.set_reply(FakePortal::CONFIG_PATH, {304, ""});
  portal_.set_reply(FakePortal::ASSETS_PATH, {304, ""});
  svc::ShutdownSender shutdown(rt_.executor());
  // Without credentials the first tick fails and the loop goes on.
  svc::TaskHandle task = svc::spawn_task(rt_.executor(), config::run_config_sync(app_, shutdown.subscribe()),
                                         "configuration sync", {});
  const std::string failed =
      std::string("Config sync task: Failed to fetch/store config: ") + std::string(portal_client::NO_HTTP_CLIENT);
  // The loop is stopped by the log line, not by a fixed wait; the assertion below reports a
  // timeout with the whole log.
  for (int i = 0; i < 3000 && !logged(failed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logged("Starting periodic config sync task (interval: 24 hours)"));
  EXPECT_TRUE(logged("Config sync task: Fetching PELLIS configuration and assets"));
  ASSERT_TRUE(logged(failed)) << log();
  // The failure has been logged by now, so a task still running shows that a failed tick does not
  // end the loop.
  EXPECT_FALSE(task.finished());

  shutdown.send();
  EXPECT_TRUE(rt_.run(task.join()));
  EXPECT_TRUE(logged("Config sync task: Received shutdown signal, exiting"));

  // With credentials, the first tick reaches the portal for both steps.
  connect();
  // The first sender has already signalled shutdown, so the second run gets one of its own.
  svc::ShutdownSender second(rt_.executor());
  svc::TaskHandle again = svc::spawn_task(rt_.executor(), config::run_config_sync(app_, second.subscribe()),
                                          "configuration sync", {});
  // Assets are requested after the configuration, so once this request appears both have arrived.
  // The next tick is 24 hours away and the run without credentials sent nothing, so each count is
  // exactly one.
  for (int i = 0; i < 3000 && requests_to(FakePortal::ASSETS_PATH).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(requests_to(FakePortal::CONFIG_PATH).size(), 1U);
  EXPECT_EQ(requests_to(FakePortal::ASSETS_PATH).size(), 1U);
  second.send();
  // The task uses the database, so it has to be over before the fixture closes it.
  EXPECT_TRUE(rt_.run(again.join()));
}

}  // namespace

int main(int argc, char** argv) {
  // A private /Library is needed because the fixture deletes the service's Assets folder before
  // and after each test. The Debug level matters as well: the tests look for exact log lines, and
  // a higher level could drop some of them.
  return test_support::run_portal_tests(
      argc, argv, {.name = "quenlow-sync-test", .private_library = true, .level = logger::Level::Debug},
      g_env);
}
