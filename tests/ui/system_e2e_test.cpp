// The whole system with both real programs: Quenlowd in an isolated root with the fake agent on
// its socket and the fake portal over verified TLS, and QuenlowView in a private X display,
// linked to it through the same private /Library. The test plays the user with xdotool and
// checks every step at the peers (the portal's recorded requests, the service's database, both
// programs' logs, the tray image file) or, where a state shows only on screen, in a screenshot.
// Screenshots are kept in the test's artefacts folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellis/assets.pb.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/template.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/log_records.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/session_credentials.h"
#include "tests/ui/x_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vantor = pellis::vantor;
using fixtures::FakePortal;

// The usual ceiling for one wait. Steps that need another bound pass their own: 60 s for the
// expiry in step 8, 10 s for the badge checks, 0 ms to ask whether a process still runs.
constexpr auto LIMIT = 30s;

// The service reads the precise clock; time() reads the kernel's coarse one, which can still show
// the previous second for a few milliseconds after the precise clock has passed it.
std::int64_t unix_now() {
  // The cast drops the fraction, so the result is the second that has begun. Step 8 compares this
  // value with the expiry it handed to the service, and a clock lagging by a few milliseconds
  // could make a punctual expiry look early.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- what the fake portal serves ------------------------------------------------------------

constexpr const char* DLP_TEMPLATE = "harbor-dlp";
// The ids tie three places together: the template the portal serves, the incidents built below
// and, for the DLP one, the literal 'harbor-dlp' in step 2's query. Change them together.
constexpr const char* MONITORING_TEMPLATE = "harbor-monitoring";
// Step 3 looks for this title and for COMPANY in the program's log, which shows that the card's
// texts came from the portal's template and brand.
constexpr const char* DLP_TITLE = "Harbor: device blocked";
constexpr const char* MONITORING_TITLE = "Harbor: your CPU is busy";
constexpr const char* COMPANY = "Harbor Freight Test";

// Adds an enabled template to `reply` and returns it for the caller to fill in its events. The
// reference points into `reply`, so it must not outlive that message; adding a further template
// leaves it valid.
pellis::NotificationTemplate& add_template(pellis::ConfigResponse& reply, const char* id,
                                           pellis::ProductType product) {
  auto* t = reply.add_templates();
  t->set_template_id(id);
  t->set_brand_profile_id("harbor");
  t->set_product_type(product);
  t->set_enabled(true);
  t->mutable_updated_at()->set_seconds(1700000000);
  return *t;
}

// Builds the serialized body of the portal's configuration reply: one template for each of the two
// products, both naming the brand profile "harbor". Each event configuration is stored under its
// enum value's name as a string, so the key and the value set inside the configuration have to
// agree.
std::string portal_config() {
  pellis::ConfigResponse reply;
  {
    pellis::EventConfig config;
    config.set_dlp_event(pellis::dlp::DLP_EVENT_TYPE_PERIPHERAL_CONTROL);
    config.set_enabled(true);
    config.set_popup_placement(pellis::POPUP_PLACEMENT_TOP_RIGHT);
    config.mutable_message_content()->set_title(DLP_TITLE);
    // The names in braces are the keys dlp_incident() puts into the incident's parameters. With
    // "USB" and "SanDisk Cruzer" the text becomes "Harbor policy stopped USB: SanDisk Cruzer.",
    // which step 3 expects.
    config.mutable_message_content()->set_body(
        "Harbor policy stopped {peripheral_type}: {peripheral_name}. Ask for an exemption below.");
    // Step 4 asks for an exemption on this card, so the template has to allow such requests.
    config.mutable_exemption_config()->set_exemption_requests(pellis::USER_ACTION_TYPE_ALLOWED);
    (*add_template(reply, DLP_TEMPLATE, pellis::PRODUCT_TYPE_DLP_ENDPOINT)
          .mutable_event_configs())["DLP_EVENT_TYPE_PERIPHERAL_CONTROL"] = config;
  }
  {
    pellis::EventConfig config;
    config.set_vantor_event(vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
    config.set_enabled(true);
    config.set_popup_placement(pellis::POPUP_PLACEMENT_BOTTOM_RIGHT);
    config.mutable_message_content()->set_title(MONITORING_TITLE);
    config.mutable_message_content()->set_body("Close what you do not use; the portal's text.");
    (*add_template(reply, MONITORING_TEMPLATE, pellis::PRODUCT_TYPE_VANTOR)
          .mutable_event_configs())["VANTOR_EVENT_TYPE_HIGH_CPU"] = config;
  }
  // The profile id must equal the one add_template() sets, and the logo's name must equal the
  // archive entry in portal_assets(), which is also the file step 2 waits for.
  auto* brand = reply.add_brand_profiles();
  brand->set_brand_profile_id("harbor");
  brand->set_company_name(COMPANY);
  brand->set_logo_file_name("harbor-logo.png");
  brand->set_theme_color("#2e7d32");
  brand->mutable_updated_at()->set_seconds(1700000000);
  reply.set_pellis_config_version(3);
  return reply.SerializeAsString();
}

// The assets archive: the brand's logo.
std::string portal_assets(const fs::path& work) {
  // Draws the logo with ImageMagick, zips it and wraps the archive's bytes in the reply. The
  // circle is given by its centre 32,32 and a point on its edge 32,12, so its radius is 20. If the
  // archive cannot be opened or written the result is empty.
  const fs::path png = work / "logo.png";
  fixtures::run_command({"convert", "-size", "64x64", "xc:#2e7d32", "-fill", "#ffffff", "-draw",
                         "circle 32,32 32,12", png.string()});
  const std::string logo = fixtures::read_file(png);
  const fs::path path = work / "assets.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return {};
  // The last argument 0 leaves the buffer with the caller: libzip reads it during zip_close, so
  // `logo` has to stay alive and unchanged until then.
  zip_source_t* source = zip_source_buffer(z, logo.data(), logo.size(), 0);
  zip_file_add(z, "harbor-logo.png", source, ZIP_FL_ENC_UTF_8);
  // The archive is written to disk here, so the file can be read back only after this call has
  // succeeded.
  if (zip_close(z) != 0) return {};
  pellis::AssetsResponse reply;
  reply.set_assets_data(fixtures::read_file(path));
  reply.set_assets_version(4);
  return reply.SerializeAsString();
}

// ---- the fake agent's chart samples ---------------------------------------------------------

vantor::AnalyticsChartData sample_at(std::int64_t t) {
  // A pure function of the time, so the history and the live snapshots lie on the same curves,
  // which repeat every hour. Fractions are cut: 900 seconds into the hour the sine is a hair under
  // 1, giving CPU 79, memory 60 and Wi-Fi 70. CPU stays within 10 to 80, so the unsigned casts
  // never see a negative value.
  vantor::AnalyticsChartData s;
  const double phase = static_cast<double>(t % 3600) / 3600.0 * 6.283;
  s.set_timestamp(t);
  s.set_cpu_usage(static_cast<std::uint32_t>(45 + 35 * std::sin(phase)));
  s.set_memory_usage(static_cast<std::uint32_t>(60 + 10 * std::cos(phase)));
  s.set_disk_usage(30);
  s.set_wifi_quality(static_cast<std::uint32_t>(70 + 20 * std::sin(2 * phase)));
  s.set_wifi_connected(true);
  s.set_internet_connected(true);
  return s;
}

// Serves the agent's side once the credentials went out: answers every chart-history request
// with the last three hours of samples and sends a live snapshot every two seconds.
class AgentLoop {
 public:
  // The thread starts while the object is being built. `thread_` is declared last so that both
  // atomics exist before run() reads them. The agent is held by reference and must outlive this
  // object.
  explicit AgentLoop(fixtures::FakeAgent& agent) : thread_([this, &agent] { run(agent); }) {}
  // The loop looks at `stop_` once per pass, and a pass waits at most 200 ms for a frame, so the
  // join returns soon after the flag is set.
  ~AgentLoop() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] int history_requests() const { return history_requests_.load(); }

 private:
  void run(fixtures::FakeAgent& agent) {
    // Due at once, so the first pass already sends a snapshot.
    auto next_live = std::chrono::steady_clock::now();
    while (!stop_) {
      // The short timeout lets one thread do both jobs: with no request coming in, the loop still
      // gets to the live snapshot and to the stop flag. Frames of other types are read and
      // dropped.
      if (auto frame = agent.read(200ms);
          frame && frame->type == vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST) {
        vantor::GetAnalyticsDataResponse history;
        const std::int64_t now = unix_now();
        // One sample every 30 seconds over three hours, the oldest 30 seconds inside the span:
        // (10800 - 30) / 30 + 1 = 360 samples. Step 11 expects exactly "360 items" in the
        // program's log, so a change to the span or the spacing changes that text too.
        for (std::int64_t t = now - 3 * 3600 + 30; t <= now; t += 30) *history.add_items() = sample_at(t);
        agent.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, history.SerializeAsString());
        ++history_requests_;
      }
      if (std::chrono::steady_clock::now() >= next_live) {
        // Counting on from the due time rather than from now keeps the two-second rhythm. After a
        // delay the missed snapshots follow on the next passes, one per pass.
        next_live += 2s;
        const auto s = sample_at(unix_now());
        vantor::AnalyticsMeasurementSnapshot snapshot;
        snapshot.set_timestamp(s.timestamp());
        snapshot.mutable_cpu_usage_measurement()->set_usage(s.cpu_usage());
        snapshot.mutable_memory_usage_measurement()->set_usage(s.memory_usage());
        snapshot.mutable_disk_usage_measurement()->set_usage(s.disk_usage());
        snapshot.mutable_wifi_quality_measurement()->set_quality(s.wifi_quality());
        snapshot.set_wifi_connection_state(vantor::CONNECTION_STATE_CONNECTED);
        snapshot.set_internet_connection_state(vantor::CONNECTION_STATE_CONNECTED);
        agent.send(vantor::IPC_MESSAGE_TYPE_ANALYTICS_MEASUREMENT_SNAPSHOT, snapshot.SerializeAsString());
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> history_requests_{0};
  std::thread thread_;
};

// ---- observing ------------------------------------------------------------------------------

// A log file read from a mark on: waits for records written after the mark.
class LogWatch {
 public:
  // The file is read afresh on every call, so a watch may be made before the program that writes
  // the log has started. Two watches on one file keep separate marks.
  explicit LogWatch(fs::path path) : path_(std::move(path)) {}
  std::string text() const { return fixtures::read_file(path_); }
  // Call this before the action whose record is awaited. Marking afterwards could skip a record
  // that was already written, and the wait would then run to its limit.
  void mark() { from_ = text().size(); }
  // A successful wait does not move the mark, so several waits after one mark find their records
  // in whatever order these were written, and one record can satisfy more than one wait.
  bool wait(const std::string& needle, std::chrono::milliseconds limit = LIMIT) {
    return fixtures::until([&] { return text().find(needle, from_) != std::string::npos; }, limit);
  }
  // Looks once, without waiting. A check that a record is absent therefore means something only
  // after a wait for a later event.
  bool has(const std::string& needle) const { return text().find(needle, from_) != std::string::npos; }

 private:
  fs::path path_;
  std::size_t from_ = 0;
};

// The page's own records and the window requests from a program log: what a failed screen check
// shows.
std::string page_records(const std::string& log) {
  std::string out;
  for (const std::string& line : fixtures::split_lines(log)) {
    if (line.find("[Frontend:") != std::string::npos || line.find("open-incident") != std::string::npos ||
        line.find("Showing main app window") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// Returns the id of the first window whose whole title matches, or an empty string when there is
// none; the anchors keep longer titles out. Pass false for `visible_only` to find a window that
// exists but is hidden, like the pop-up after startup.
std::string first_window(const std::string& name, bool visible_only) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (visible_only) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", "^" + name + "$"});
  std::string out = fixtures::run_command(argv);
  return out.substr(0, out.find('\n'));
}

// The empty test comes first because std::stoul throws on an empty string. A hidden window still
// has an id, but its map state is not "IsViewable".
bool mapped(const std::string& window) {
  return !window.empty() && fixtures::xwininfo_field(std::stoul(window), "Map State") == "IsViewable";
}

// A rectangle in pixels, in screen coordinates wherever it describes a window. Those fit both the
// screenshots of the whole display and the clicks of xdotool.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// `window` must be a real window id, since std::stoul throws on an empty string. The position is
// read anew on each call, so callers ask again after the window may have moved.
Box geometry(const std::string& window) {
  const unsigned long id = std::stoul(window);
  auto field = [&](const char* name) { return std::stoi(fixtures::xwininfo_field(id, name)); };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// ImageMagick's geometry puts the size before the offset, the reverse of Box: {10, 20, 300, 200}
// becomes "300x200+10+20".
std::string crop_of(const Box& b) {
  return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" +
         std::to_string(b.y);
}

// Pixels of `color` in `box` of a screenshot, within `fuzz` (an ImageMagick distance, "0%" exact).
long count_color(const fs::path& png, const Box& box, const std::string& color, const std::string& fuzz = "0%") {
  // Everything that does not match is painted black and the rest white, so the mean brightness is
  // the matching share of the crop. With 500 matching pixels in 200x100 the mean is 0.025, and
  // 0.025 * 20000 gives 500. The +repage drops the offset left by the crop.
  const std::string out = fixtures::run_command(
      {"convert", png.string(), "-crop", crop_of(box), "+repage", "-fuzz", fuzz, "-fill", "black", "+opaque",
       color, "-fill", "white", "-opaque", color, "-format", "%[fx:round(mean*w*h)]", "info:"});
  // -1 stands for "not measured". It passes neither a test for more than some number of pixels nor
  // a test for exactly 0, so a failed conversion counts neither as a colour seen nor as a colour
  // gone.
  return out.empty() ? -1 : std::stol(out);
}

// The bounding box (screen coordinates) of the pixels of exactly `color` in `box`; nothing when
// there are none.
std::optional<Box> box_of_color(const fs::path& png, const Box& box, const std::string& color) {
  // Without a match the picture would be plain black and its trimmed bounds would say nothing,
  // hence the count first. Several separate patches of the colour give one box around them
  // together; step 9 checks the height for that reason.
  if (count_color(png, box, color) <= 0) return std::nullopt;
  const std::string out = fixtures::run_command(
      {"convert", png.string(), "-crop", crop_of(box), "+repage", "-fill", "black", "+opaque", color,
       "-fill", "white", "-opaque", color, "-format", "%@", "info:"});
  Box found;
  if (std::sscanf(out.c_str(), "%dx%d+%d+%d", &found.width, &found.height, &found.x, &found.y) != 4) {
    return std::nullopt;
  }
  // The bounds are relative to the crop. A patch found at +40 in a window whose left edge is at
  // 100 lies at 140 on the screen.
  found.x += box.x;
  found.y += box.y;
  return found;
}

// The current tray image: the newest PNG the program wrote for its indicator below `tmp`.
std::optional<fs::path> tray_image(const fs::path& tmp) {
  // "Newest" goes by the number after the last dash of the file's name, not by file times: of
  // names ending in -9 and -10 the second wins. Starting from -1 lets an image numbered 0 count.
  std::optional<fs::path> newest;
  int serial = -1;
  for (const auto& dir : fs::directory_iterator(tmp)) {
    // A prefix test, made before the entry is opened as a folder. RingWatch leaves plain files
    // named ring-N.png in this same place, and iterating over one of those would throw.
    if (dir.path().filename().string().rfind("quenlow-tray-", 0) != 0) continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      const std::string name = file.path().stem().string();
      const auto dash = name.rfind('-');
      if (dash == std::string::npos) continue;
      const int n = std::atoi(name.c_str() + dash + 1);
      if (n > serial) {
        serial = n;
        newest = file.path();
      }
    }
  }
  return newest;
}

// Whether the tray image carries the alert form's red dot (#FF3B30, centred at 34,5 of 44x44).
bool tray_shows_alert(const fs::path& tmp) {
  // With no image written yet the answer is false, the same as for the normal icon.
  auto image = tray_image(tmp);
  if (!image) return false;
  const std::string out =
      fixtures::run_command({"convert", image->string(), "-format", "%[hex:u.p{34,5}]", "info:"});
  // Only the start is compared, because the hex text may go on with digits for the alpha channel.
  return out.rfind("FF3B30", 0) == 0;
}

// Runs a query whose first column is a count. Any failure to open, prepare or step gives -1, which
// equals no real count, so a missing or locked database cannot pass for "0 rows". The read-only
// open also keeps the test from creating the file before the service does.
int count_rows(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int(stmt, 0);
    }
    // Both clean-up calls run on every path: finalizing a null statement does nothing, and SQLite
    // can hand out a handle to close even when opening failed.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// ---- the system -----------------------------------------------------------------------------

class System {
 public:
  // Builds the surroundings before the service that uses them. The portal has its replies set and
  // the agent's socket is in place when the service starts, so its first requests already find
  // their peers. The desktop program is not started here; the test does that with start_view().
  System() : dir_("quenlow-system") {
    fs::create_directories(library());
    for (const char* d : {"pki", "service", "view", "view2", "home", "run", "tmp"}) fs::create_directories(dir_ / d);
    // A runtime directory in the sense of XDG_RUNTIME_DIR has to be accessible to its owner alone.
    chmod((dir_ / "run").c_str(), 0700);
    pki_ = fixtures::make_test_pki(dir_ / "pki");
    portal_ = std::make_unique<FakePortal>(pki_);
    portal_->set_reply(FakePortal::CONFIG_PATH, {200, portal_config()});
    portal_->set_reply(FakePortal::ASSETS_PATH, {200, portal_assets(dir_.path())});
    fixtures::write_file(dir_ / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
    agent_ = std::make_unique<fixtures::FakeAgent>(fixtures::agent_socket_path(library()));
    service_ = std::make_unique<fixtures::IsolatedProcess>(
        fixtures::IsolatedRun{library(), dir_ / "hosts", pki_.ca_bundle, dir_ / "service"}, QUENLOWD_PATH,
        std::vector<std::string>{"--debug"});
    x_.export_environment();
  }

  // The desktop program as the user starts it, seeing the same /Library as the service.
  std::unique_ptr<fixtures::IsolatedProcess> start_view(const char* out) {
    // Runs the program through `env`, which sets the variables for that process alone. HOME
    // decides where view_log() finds the log, and TMPDIR is where tray_image() looks. Both starts
    // share them and differ in `out`, which must name a folder the constructor made. The caller
    // owns the process.
    return std::make_unique<fixtures::IsolatedProcess>(
        fixtures::IsolatedRun{library(), std::nullopt, std::nullopt, dir_ / out}, "env",
        std::vector<std::string>{"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 "TMPDIR=" + tmp().string(), "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8",
                                 "NO_AT_BRIDGE=1", QUENLOWVIEW_PATH});
  }

  fs::path library() const { return dir_ / "library"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path view_log() const {
    return dir_ / "home/Library/Application Support/Corvantis/Quenlow/Logs/QuenlowView.log";
  }
  fs::path database() const { return fixtures::product_dir(library()) / "Data" / "pellis.db"; }
  fixtures::IsolatedProcess& service() { return *service_; }
  fixtures::FakeAgent& agent() { return *agent_; }
  FakePortal& portal() { return *portal_; }

  // Each message travels over a connection of its own. True means it was sent, not that the
  // service has dealt with it, so the steps go on to wait for its effect in a log or the database.
  // Where two messages must take effect in order, wait for the first one's effect before sending
  // the second.
  bool plugin_writes(int type, const std::string& payload) const {
    auto plugin = fixtures::DesktopClient::connect(
        fixtures::product_dir(library()) / "IPC" / "Quenlowd-C9D5E3F7.sock", LIMIT);
    return plugin && plugin->send(type, payload);
  }

 private:
  // The order of the members matters: they are destroyed from the last to the first, so the
  // service goes before the agent, the portal and the display, and the folder they work in goes
  // last.
  fixtures::TempDir dir_;
  fixtures::XSession x_;
  fixtures::TestPki pki_;
  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<fixtures::FakeAgent> agent_;
  std::unique_ptr<fixtures::IsolatedProcess> service_;
};

// The folder comes from the environment, or is the system's temporary one when the variable is
// unset, and is created when needed.
fs::path artefact(const std::string& name) {
  const char* dir = std::getenv("QUENLOW_TEST_ARTEFACTS");
  fs::path folder = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
  fs::create_directories(folder);
  return folder / name;
}

// A screenshot of the whole display, kept; its path is printed.
fs::path keep_screenshot(const std::string& name) {
  // Checks that poll pass the same name each time, so the picture left under it is from the last
  // look. A failed screenshot is reported but does not end the test.
  const fs::path file = artefact(name);
  EXPECT_TRUE(fixtures::screenshot(file)) << name;
  std::printf("screenshot: %s\n", file.c_str());
  return file;
}

// Pixel colours of the pages: the History badges' backgrounds and the highlight ring.
constexpr const char* PENDING_BADGE = "#FFF3CD";
constexpr const char* APPROVED_BADGE = "#D4EDDA";
constexpr const char* EXPIRED_BADGE = "#E2E3E5";
// Compared with a tolerance of 10%, unlike the badge colours, which have to match exactly.
constexpr const char* HIGHLIGHT = "#884C59";
// The ring round a highlighted notice in the main window: thousands of pixels (the selected tab's
// underline and label near that colour are under 200).
constexpr long RING_PIXELS = 1500;

// The highlight ring pulses for four seconds, its colour exact only at the ends of each pulse:
// screenshots are taken every 100 ms from before the action that highlights, and searched in
// order as they come; the first showing the ring (and `also`, when given) inside the window is
// kept as `name`. A busy machine only makes the search take longer: it ends at the first match,
// or with the last screenshot.
class RingWatch {
 public:
  // Make the watch before the keys or click that highlight, or the pulse may be over before the
  // first picture. `thread_` is declared last so that the lock, the list and the flags exist when
  // capture() starts.
  explicit RingWatch(fs::path work) : work_(std::move(work)), thread_([this] { capture(); }) {}
  ~RingWatch() {
    // The thread has to end before the files are removed. After the join nothing else touches
    // `shots_`, so the list is read without the lock.
    stop();
    for (const auto& shot : shots_) fs::remove(shot);
  }
  // The window's place is read once, before the search, and applied to every screenshot; the
  // window must not move while the ring is watched.
  bool seen(const std::string& window, const std::string& name, const char* also = nullptr) {
    const bool found = search(geometry(window), name, also);
    stop();
    return found;
  }

 private:
  bool search(const Box& box, const std::string& name, const char* also) {
    for (std::size_t next = 0;; ++next) {
      fs::path shot;
      {
        std::unique_lock lock(mutex_);
        // Wakes for a new screenshot or for the end of the capture. Being past the end of the list
        // after this wait can only mean that no more will come.
        taken_.wait(lock, [&] { return next < shots_.size() || done_; });
        if (next >= shots_.size()) break;
        // A copy of the path, as the capturing thread may grow the list and move its elements. The
        // slow colour counts then run without the lock and do not hold up the next screenshot.
        shot = shots_[next];
      }
      // Both conditions must hold in the same picture: a ring in one and the badge in another do
      // not count.
      if (count_color(shot, box, HIGHLIGHT, "10%") > RING_PIXELS &&
          (also == nullptr || count_color(shot, box, also) > 50)) {
        fs::copy_file(shot, artefact(name), fs::copy_options::overwrite_existing);
        std::printf("screenshot: %s\n", artefact(name).c_str());
        return true;
      }
    }
    return false;
  }
  void stop() {
    stop_ = true;
    // stop() runs twice when seen() was called, once there and once in the destructor, and joining
    // a finished thread again would throw.
    if (thread_.joinable()) thread_.join();
  }
  void capture() {
    // Bounded: at most 400 screenshots.
    for (int i = 0; !stop_ && i < 400; ++i) {
      // The names start again at 0 for each watch, so two watches on one folder must not live at
      // the same time. The test keeps each in its own block.
      fs::path shot = work_ / ("ring-" + std::to_string(i) + ".png");
      fixtures::screenshot(shot);
      {
        std::lock_guard lock(mutex_);
        // The path is listed only after the screenshot call has returned, so the search does not
        // open a picture still being written.
        shots_.push_back(std::move(shot));
      }
      taken_.notify_all();
      std::this_thread::sleep_for(100ms);
    }
    {
      // Set under the lock so that the searching thread cannot test its condition, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    taken_.notify_all();
  }
  fs::path work_;
  std::mutex mutex_;
  std::condition_variable taken_;
  std::vector<fs::path> shots_;  // under mutex_
  bool done_ = false;            // under mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The keys go to whichever window has the focus, so call focus() first. The 60 ms between them
// give the page time to move its own focus.
void keys(const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), names.begin(), names.end());
  fixtures::run_command(argv);
}

// Activation goes through the window manager, and the second call sets the input focus itself.
// With --sync each waits for its effect, so keys sent next reach this window.
void focus(const std::string& window) {
  fixtures::run_command({"xdotool", "windowactivate", "--sync", window});
  fixtures::run_command({"xdotool", "windowfocus", "--sync", window});
}

// Takes screen coordinates. Move and click are one command, so the click comes only after the
// pointer has arrived.
void click_at(int x, int y) {
  fixtures::run_command({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// An incident of the session's user, spelt with a domain suffix, for one of the portal's templates.
pellis::Incident incident_for(const std::string& id, std::int64_t when, const char* template_id,
                              pellis::ProductType product) {
  pellis::Incident incident;
  incident.set_id(id);
  incident.set_user_id("alice@corp");
  incident.set_template_id(template_id);
  incident.set_product_type(product);
  incident.mutable_timestamp()->set_seconds(when);
  return incident;
}

// The first two parameters fill the placeholders in the portal's DLP text.
pellis::Incident dlp_incident(const std::string& id, std::int64_t when) {
  pellis::Incident incident = incident_for(id, when, DLP_TEMPLATE, pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  incident.set_action(pellis::ACTION_BLOCK);
  incident.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_PERIPHERAL_CONTROL);
  (*incident.mutable_parameters())["peripheral_type"] = "USB";
  (*incident.mutable_parameters())["peripheral_name"] = "SanDisk Cruzer";
  (*incident.mutable_parameters())["action"] = "block";
  return incident;
}

pellis::Incident monitoring_incident(const std::string& id, std::int64_t when) {
  pellis::Incident incident = incident_for(id, when, MONITORING_TEMPLATE, pellis::PRODUCT_TYPE_VANTOR);
  incident.set_vantor_event_type(vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  return incident;
}

// The steps form one story and cannot be reordered: dlp-1 is stored in step 3, pending in 4,
// approved in 7, expired in 8 and deleted in 9. A failed ASSERT in a block ends the whole test,
// since the blocks share one function, while a failed EXPECT lets later steps run.
TEST(WholeSystem, CardsExemptionHistoryExpiryDeletionTrayAndShutdown) {
  System system;
  auto& service = system.service();
  LogWatch service_log(service.log_path());
  LogWatch view_log(system.view_log());
  ASSERT_TRUE(service.wait_for_log("Event IPC server listening (secured) at ", LIMIT)) << service.log_text();
  ASSERT_TRUE(system.agent().accept(LIMIT)) << service.log_text();

  // Declared after `system`, so the program is let go before the service and its folders.
  auto view = system.start_view("view");
  // Every run of the program writes into the same log file.
  std::vector<pid_t> view_pids = {view->pid()};
  ASSERT_TRUE(view_log.wait("Page loaded in window 'main': app://localhost/notification.html"))
      << view->stderr_text() << view_log.text();
  ASSERT_TRUE(view_log.wait("Connected to notification service")) << view_log.text();
  ASSERT_TRUE(service_log.wait("Registered UI connection for session 0")) << service.log_text();
  ASSERT_TRUE(view_log.wait("Notification window hidden on startup")) << view_log.text();
  // The pop-up has just been hidden, so hidden windows are searched as well. The id serves to the
  // end because closing a card hides the window and keeps it.
  const std::string popup = first_window("Notification", false);
  ASSERT_FALSE(popup.empty());

  {
    SCOPED_TRACE("1. the agent's credentials for the session user: feature bits reach the program");
    const vantor::PortalAuthInfo credentials = test_support::session_credentials(system.portal().base_url());
    ASSERT_TRUE(system.agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString()));
    ASSERT_TRUE(service_log.wait("Auth token and user_id updated successfully (session 0)")) << service.log_text();
    ASSERT_TRUE(view_log.wait("Received AgentFeatureInfo with features: 3")) << view_log.text();
  }
  {
    SCOPED_TRACE("2. sync: templates, brand and the logo from the portal are stored");
    ASSERT_TRUE(fixtures::until(
        [&] { return fs::exists(fixtures::product_dir(system.library()) / "Assets" / "harbor-logo.png"); }, LIMIT))
        << service.log_text();
    ASSERT_TRUE(fixtures::until(
        [&] {
          return count_rows(system.database(), "SELECT count(*) FROM event_templates WHERE template_id = 'harbor-dlp'") > 0;
        },
        LIMIT))
        << service.log_text();
    // How many times the service asks is not fixed here, so one request is enough.
    int configs = 0;
    for (const auto& r : system.portal().requests()) {
      if (r.path == FakePortal::CONFIG_PATH) ++configs;
    }
    EXPECT_GE(configs, 1);
  }
  // Started only now, after the credentials went out; from here on the test leaves the agent's
  // connection to this loop. Being declared after `system`, it is joined while the agent still
  // exists.
  AgentLoop agent_loop(system.agent());

  // The two first incidents are dated 60 and 30 seconds before this, so the DLP notice is the
  // older one.
  const std::int64_t start = unix_now();
  {
    SCOPED_TRACE("3. a plug-in's DLP incident shows as a card with the template's texts");
    view_log.mark();
    ASSERT_TRUE(system.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT, dlp_incident("dlp-1", start - 60).SerializeAsString()));
    ASSERT_TRUE(view_log.wait("Received alert: incident_id=dlp-1")) << service.log_text();
    ASSERT_TRUE(view_log.wait("[Frontend:notification] Alert displayed successfully")) << view_log.text();
    ASSERT_TRUE(fixtures::until([&] { return mapped(popup); }, LIMIT));
    // The notice as the program received it carries the portal template's texts and brand.
    EXPECT_TRUE(view_log.has(DLP_TITLE)) << view_log.text();
    EXPECT_TRUE(view_log.has("Harbor policy stopped USB: SanDisk Cruzer.")) << view_log.text();
    EXPECT_TRUE(view_log.has(COMPANY)) << view_log.text();
    std::this_thread::sleep_for(500ms);  // the card's fonts and logo settle
    keep_screenshot("system-dlp-card.png");
  }
  {
    SCOPED_TRACE("4. the exemption asked for on the card reaches the portal; the card takes the pending answer");
    focus(popup);
    keys({"Tab", "Tab"});  // the close control, then the justification field
    fixtures::run_command({"xdotool", "type", "--delay", "30", "Needed for the quarterly audit"});
    std::this_thread::sleep_for(300ms);
    keep_screenshot("system-exemption-form.png");
    // Marked before the keys, so the records awaited below can come only from this request.
    view_log.mark();
    keys({"ctrl+Return"});
    ASSERT_TRUE(view_log.wait("Requesting exemption for incident: dlp-1")) << view_log.text();
    ASSERT_TRUE(view_log.wait("Received ExemptionResponse: success=true, incident_id=dlp-1, status=1"))
        << view_log.text() << service.log_text();
    std::optional<pellis::ExemptionRequest> sent;
    for (const auto& r : system.portal().requests()) {
      if (r.path == FakePortal::EXEMPTION_REQUEST_PATH) {
        // Each matching request replaces the one before, so the checks below see the last one
        // sent.
        ASSERT_TRUE(sent.emplace().ParseFromString(r.body));
      }
    }
    ASSERT_TRUE(sent) << service.log_text();
    EXPECT_EQ(sent->incident_id(), "dlp-1");
    EXPECT_EQ(sent->justification(), "Needed for the quarterly audit");
    EXPECT_EQ(count_rows(system.database(),
                         "SELECT count(*) FROM events WHERE incident_id = 'dlp-1' AND exemption_status = 1"),
              1);
    // The card answers the pending reply by closing: the window is hidden, not destroyed.
    EXPECT_TRUE(fixtures::until([&] { return !mapped(popup); }, LIMIT));
  }

  // Filled in step 5 and used by the steps after it, also through the two lambdas below, which
  // capture it by reference.
  std::string main_app;
  {
    SCOPED_TRACE("5. a monitoring card's \"review\" opens History with that notice highlighted");
    view_log.mark();
    ASSERT_TRUE(system.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT,
                                     monitoring_incident("mon-1", start - 30).SerializeAsString()));
    ASSERT_TRUE(view_log.wait("[Frontend:notification] Alert displayed successfully")) << view_log.text();
    ASSERT_TRUE(fixtures::until([&] { return mapped(popup); }, LIMIT));
    std::this_thread::sleep_for(500ms);
    keep_screenshot("system-monitoring-card.png");
    focus(popup);
    RingWatch watch(system.tmp());
    keys({"Tab", "Tab", "Return"});  // the close control, then "review"
    ASSERT_TRUE(view_log.wait("Showing main app window with tab: history (highlight: Some(\"mon-1\"))"))
        << view_log.text();
    // The condition stores what it finds, so `main_app` holds the visible window's id as soon as
    // the wait succeeds.
    ASSERT_TRUE(fixtures::until([&] { return !(main_app = first_window("Lumetra", true)).empty(); }, LIMIT));
    EXPECT_TRUE(fixtures::until([&] { return !mapped(popup); }, LIMIT)) << "review closes the card";
    ASSERT_TRUE(view_log.wait("Page loaded in window 'main-app'")) << view_log.text();
    // The page highlights once the list it asks for is drawn, for four seconds.
    ASSERT_TRUE(view_log.wait("[Frontend:history] Requesting notifications")) << view_log.text();
    EXPECT_TRUE(watch.seen(main_app, "system-history-review.png"))
        << "no highlight ring in History\n" << page_records(view_log.text());
    // Asked after the ring search, by when the page has had its chance to report a missing notice.
    EXPECT_FALSE(view_log.has("[highlightNotification] Incident mon-1 not found"));
  }
  auto shot_of_main = [&](const std::string& name) {
    const fs::path shot = keep_screenshot(name);
    return std::make_pair(shot, geometry(main_app));
  };
  // Waits until the main window shows a badge in `shown` and none in `gone` (when given).
  auto badge_turns = [&](const std::string& name, const char* shown, const char* gone) {
    // Each round takes a fresh screenshot. More than 50 pixels of the new colour rule out stray
    // matches, and the old colour has to be gone completely, so a picture with both badges does
    // not pass.
    return fixtures::until([&] {
      auto [shot, box] = shot_of_main(name);
      return count_color(shot, box, shown) > 50 && (gone == nullptr || count_color(shot, box, gone) == 0);
    }, 10s);
  };
  {
    SCOPED_TRACE("6. History shows the pending badge of the DLP notice");
    EXPECT_TRUE(badge_turns("system-history-pending.png", PENDING_BADGE, nullptr));
  }
  // Long enough for step 7 to see the approved badge and its highlight before it expires, and
  // short enough for the 60 s wait in step 8.
  const std::int64_t expiry = unix_now() + 40;
  // A second mark in the same log. Step 7 moves `view_log` forward again for the review click,
  // while this one stays at the approval and so cannot lose an expiry record written in between.
  LogWatch expiry_log(system.view_log());
  {
    SCOPED_TRACE("7. the approval (a plug-in's status update) turns the badge to approved without a reload");
    pellis::ExemptionStatusUpdate approval;
    approval.set_request_id("req-1");
    approval.set_incident_id("dlp-1");
    approval.set_exemption_status(pellis::EXEMPTION_STATUS_APPROVED);
    approval.set_reason("Approved for the audit week");
    approval.mutable_exemption_expiry_timestamp()->set_seconds(expiry);
    view_log.mark();
    expiry_log.mark();
    ASSERT_TRUE(system.plugin_writes(vantor::IPC_MESSAGE_TYPE_EXEMPTION_STATUS_UPDATE, approval.SerializeAsString()));
    ASSERT_TRUE(view_log.wait("Received alert: incident_id=dlp-1")) << service.log_text();
    ASSERT_TRUE(view_log.wait("[Frontend:notification] Alert displayed successfully")) << view_log.text();
    EXPECT_TRUE(badge_turns("system-history-approved.png", APPROVED_BADGE, PENDING_BADGE));
    EXPECT_FALSE(view_log.has("Page loaded in window 'main-app'")) << "the page was reloaded";

    // "Review" on the approval card: History highlights the approved notice.
    focus(popup);
    view_log.mark();
    // Started before the keys for the same reason as in step 5. This time the picture must show
    // the approved badge along with the ring.
    RingWatch watch(system.tmp());
    keys({"Tab", "Tab", "Return"});
    ASSERT_TRUE(view_log.wait("Showing main app window with tab: history (highlight: Some(\"dlp-1\"))"))
        << view_log.text();
    // The page highlights once the list it asks for is drawn, for four seconds.
    ASSERT_TRUE(view_log.wait("[Frontend:history] Requesting notifications")) << view_log.text();
    EXPECT_TRUE(watch.seen(main_app, "system-history-approved-highlight.png", APPROVED_BADGE))
        << "no highlighted approved notice\n" << page_records(view_log.text());
  }
  {
    SCOPED_TRACE("8. the expiry turns the badge to expired without a reload, never early");
    ASSERT_TRUE(service_log.wait("Successfully sent incremental update to UI for expired incident dlp-1", 60s))
        << service.log_text();
    // Read after the service has logged the expiry: were that a few seconds early, this clock
    // would still be short of `expiry`.
    EXPECT_GE(unix_now(), expiry);
    ASSERT_TRUE(expiry_log.wait("incremental=true")) << expiry_log.text();
    EXPECT_EQ(count_rows(system.database(),
                         "SELECT count(*) FROM events WHERE incident_id = 'dlp-1' AND exemption_status = 4"),
              1);
    EXPECT_TRUE(badge_turns("system-history-expired.png", EXPIRED_BADGE, APPROVED_BADGE));
    EXPECT_FALSE(view_log.has("Page loaded in window 'main-app'")) << "the page was reloaded";
  }
  {
    SCOPED_TRACE("9. deleting the expired notice in History removes it at the service");
    view_log.mark();
    const fs::path shot = keep_screenshot("system-history-before-delete.png");
    const Box window = geometry(main_app);
    // The badge is used to find the row: its place on the screen gives the height at which to
    // click.
    auto badge = box_of_color(shot, window, EXPIRED_BADGE);
    ASSERT_TRUE(badge);
    // Two expired badges would be joined into one tall box, and its middle could lie on neither
    // row.
    ASSERT_LT(badge->height, 40) << "one badge expected";
    // The delete control closes the badge's row at the card's right edge.
    focus(main_app);
    // For a window at x = 100 that is 900 wide and a badge at y = 300 that is 20 high, the click
    // goes to 950,310.
    click_at(window.x + window.width - 50, badge->y + badge->height / 2);
    ASSERT_TRUE(view_log.wait("Deleting incident: dlp-1")) << view_log.text();
    ASSERT_TRUE(fixtures::until(
        [&] { return count_rows(system.database(), "SELECT count(*) FROM events WHERE incident_id = 'dlp-1'") == 0; },
        LIMIT))
        << service.log_text();
    // dlp-1 and mon-1 were the two stored incidents; with the first deleted, one row remains,
    // which shows that the deletion took no more than it should.
    EXPECT_EQ(count_rows(system.database(), "SELECT count(*) FROM events"), 1) << "only the monitoring notice is left";
    EXPECT_TRUE(fixtures::until([&] {
      const fs::path after = keep_screenshot("system-history-after-delete.png");
      return count_color(after, geometry(main_app), EXPIRED_BADGE) == 0;
    }, 10s));
  }
  {
    SCOPED_TRACE("10. a notice counted behind an open card turns the tray icon to its alert form");
    // Checked first, because a dot left from before would make the wait further down succeed
    // without any change.
    ASSERT_FALSE(tray_shows_alert(system.tmp())) << "the main window's opening put the normal image back";
    view_log.mark();
    ASSERT_TRUE(system.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT,
                                     monitoring_incident("mon-2", unix_now()).SerializeAsString()));
    // The second incident is sent only once this card is up, so that it is counted behind the card
    // and does not become the card itself.
    ASSERT_TRUE(view_log.wait("[Frontend:notification] Alert displayed successfully")) << view_log.text();
    ASSERT_TRUE(system.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT,
                                     dlp_incident("dlp-2", unix_now()).SerializeAsString()));
    ASSERT_TRUE(view_log.wait("Counter now at: 1")) << view_log.text();
    ASSERT_TRUE(view_log.wait("Updating tray icon: use_alert_icon=true")) << view_log.text();
    // Polled, since the log record alone does not show that the new image is on disk.
    ASSERT_TRUE(fixtures::until([&] { return tray_shows_alert(system.tmp()); }, LIMIT))
        << "no red dot in the tray image";
    std::this_thread::sleep_for(300ms);
    keep_screenshot("system-card-with-counter.png");

    // The counter opens History; opening the main window puts the normal image back.
    view_log.mark();
    const Box card = geometry(popup);
    click_at(card.x + card.width / 2, card.y + card.height - 22);  // the counter, the card's last row
    ASSERT_TRUE(view_log.wait("Showing main app window with tab: history (highlight: None)")) << view_log.text();
    ASSERT_TRUE(view_log.wait("Updating tray icon: use_alert_icon=false")) << view_log.text();
    EXPECT_TRUE(fixtures::until([&] { return !tray_shows_alert(system.tmp()); }, LIMIT));
  }
  {
    SCOPED_TRACE("11. a second start of the program opens Home, with charts from the agent's samples");
    view_log.mark();
    auto second = system.start_view("view2");
    // Kept because this run writes into the same log, and step 12 checks the records against the
    // list of process ids.
    view_pids.push_back(second->pid());
    // The second process must end by itself; it is the one already running that opens Home, as its
    // log shows next.
    ASSERT_TRUE(second->wait(LIMIT)) << second->stderr_text();
    ASSERT_TRUE(view_log.wait("Showing main app window with tab: home (highlight: None)")) << view_log.text();
    ASSERT_TRUE(view_log.wait("Received GetAnalyticsDataResponse with 360 items")) << view_log.text();
    EXPECT_GE(agent_loop.history_requests(), 1);
    ASSERT_TRUE(view_log.wait("Received real-time analytics chart data update")) << view_log.text();
    std::this_thread::sleep_for(1500ms);  // the charts' drawing animation
    keep_screenshot("system-home-charts.png");
  }
  {
    SCOPED_TRACE("12. a plug-in's incident id with a line break and a record after it forges no record");
    // Once the line break is written raw, the rest would stand on a line of its own and look like
    // a genuine record. The carriage return covers the other way to start over on a line.
    const std::string forged = "\n2026-01-01 00:00:00.000  INFO 1 1 svc_client.cpp:1 FORGED\rback";
    view_log.mark();
    ASSERT_TRUE(system.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT,
                                     dlp_incident("dlp-3" + forged, unix_now()).SerializeAsString()));
    // The doubled backslashes stand for a backslash and a letter in the log: the control
    // characters must arrive escaped, inside the one record.
    ASSERT_TRUE(view_log.wait(
        "Received alert: incident_id=dlp-3\\n2026-01-01 00:00:00.000  INFO 1 1 svc_client.cpp:1 FORGED\\rback"))
        << view_log.text() << service.log_text();
    std::string text = fixtures::read_file(system.view_log());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The program goes on writing (chart samples keep coming): its last line may be cut short.
    text.erase(text.rfind('\n') + 1);
    EXPECT_TRUE(fixtures::holds_only_records(text, view_pids));
  }
  {
    SCOPED_TRACE("13. shutdown in order: the service ends on its interrupt, the program outlives it until ended");
    view_log.mark();
    // The service goes first, so that the program can be seen to notice the loss and try again
    // while it is still running.
    service.send_signal(SIGINT);
    auto status = service.wait(LIMIT);
    ASSERT_TRUE(status && WIFEXITED(*status)) << service.log_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << service.log_text();
    EXPECT_NE(service.log_text().find("Notification Service Shutdown Complete"), std::string::npos);
    EXPECT_EQ(service.log_text().find("identity-token"), std::string::npos);
    ASSERT_TRUE(view_log.wait("Connection to service lost, will attempt to reconnect")) << view_log.text();
    ASSERT_TRUE(view_log.wait("Failed to connect to service (attempt")) << view_log.text();
    // A wait of 0 ms merely asks: no value means that the process has not ended.
    EXPECT_FALSE(view->wait(0ms).has_value()) << "the program ended with the service";
    view->send_signal(SIGTERM);
    auto ended = view->wait(LIMIT);
    ASSERT_TRUE(ended);
    // The status has to show death by the signal itself, not an ordinary exit with some code.
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM);
  }
}

}  // namespace
