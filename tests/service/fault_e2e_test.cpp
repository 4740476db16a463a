// The real Quenlowd binary, isolated, under faults from outside: a portal that fails, stays
// silent, shows a certificate for another name or sends an endless body, and a Data or Assets
// folder that runs out of space. Each time the error is clear, nothing stored is damaged, and the
// service keeps running and serves again once the fault is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pellis/assets.pb.h"
#include "pellis/config.pb.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zip_archive.h"
#include "tests/service/isolated_service.h"
#include "tests/service/jwt_token.h"
#include "tests/service/sample_incidents.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;
using fixtures::FakePortal;
using fixtures::ScriptedReply;

constexpr auto LIMIT = 20s;
// The HTTP client's whole-request timeout is 30 s; the wait for it allows for a loaded machine.
constexpr auto PAST_TIMEOUT = 90s;
// The product folder as the service sees it.
const fs::path PRODUCT = "/Library/Application Support/Corvantis/Quenlow";

// The service reads the precise clock; time() reads the kernel's coarse one, which can still show
// the previous second for a few milliseconds after the precise clock has passed it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using fixtures::count_of;

using Options = test_support::ServiceOptions;

class Service : public test_support::IsolatedService {
 public:
  explicit Service(const Options& options = {}) : IsolatedService(QUENLOWD_PATH, options) {}
  std::string log() const { return process().log_text(); }
  // A file of the product folder as the running service sees it.
  fs::path seen(const fs::path& in_product) const { return process().seen_path(PRODUCT / in_product); }
  std::string url(const char* path) { return portal().base_url() + path; }

  // Started, with the agent connected.
  ::testing::AssertionResult start() {
    if (!process().wait_for_log("Event IPC server listening (secured) at ", LIMIT) ||
        !agent().accept(LIMIT)) {
      return ::testing::AssertionFailure() << log();
    }
    return ::testing::AssertionSuccess();
  }
  // Alice's credentials for the fake portal; `expires_in` sets the token's expiry.
  bool send_credentials(const std::string& token_tag = "a", std::int64_t expires_in = 7200) {
    vantor::PortalAuthInfo credentials;
    credentials.set_user_id("Alice");
    credentials.set_access_token(test_support::jwt_with_claims(
        "{\"exp\":" + std::to_string(unix_now() + expires_in) + ",\"tag\":\"" + token_tag + "\"}"));
    credentials.set_pellis_portal(portal().base_url());
    credentials.set_features(3);
    credentials.set_agent_identity_token("identity-token");
    return agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString());
  }
  bool plugin_writes(int type, const std::string& payload) const {
    return IsolatedService::plugin_writes(type, payload, LIMIT);
  }
  bool plugin_announces_config() const {
    return plugin_writes(vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION,
                         pellis::ConfigUpdateNotification{}.SerializeAsString());
  }
  bool plugin_reports(const std::string& id, std::size_t padding = 0) const {
    pellis::Incident incident = test_support::usb_block_incident(id, "alice@corp");
    if (padding > 0) (*incident.mutable_parameters())["padding"] = std::string(padding, 'p');
    return plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT, incident.SerializeAsString());
  }
  // Waits until the log holds `text` at least `times` times.
  ::testing::AssertionResult logged(const std::string& text, std::size_t times = 1,
                                    std::chrono::milliseconds limit = LIMIT) const {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      if (count_of(log(), text) >= times) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "no " << times << "x \"" << text << "\" in:\n" << log();
  }
  // The interrupt ends the service with 0.
  ::testing::AssertionResult stops_cleanly() {
    process().send_signal(SIGINT);
    auto status = process().wait(LIMIT);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "did not end with 0; log:\n" << log();
  }

};

std::optional<DesktopClient> desktop_of(Service& service) {
  auto desktop = DesktopClient::connect(fixtures::ui_socket_path(service.library()), LIMIT);
  if (desktop && !desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT)) return std::nullopt;
  return desktop;
}

std::optional<ui::GetEventsResponse> history(DesktopClient& desktop) {
  if (!desktop.send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ui::GetEventsRequest{})) {
    return std::nullopt;
  }
  return desktop.read_message<ui::GetEventsResponse>(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT);
}

std::vector<std::string> history_ids(DesktopClient& desktop) {
  std::vector<std::string> ids;
  if (auto h = history(desktop)) {
    for (const auto& e : h->events()) ids.push_back(e.incident_id());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ask_exemption(DesktopClient& desktop, const std::string& incident_id) {
  ui::ExemptionRequest ask;
  ask.set_incident_id(incident_id);
  ask.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  ask.set_justification("Needed for the audit");
  return desktop.send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, ask);
}

std::optional<ui::ExemptionResponse> exemption_answer(DesktopClient& desktop,
                                                      std::chrono::milliseconds limit = LIMIT) {
  return desktop.read_message<ui::ExemptionResponse>(vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, limit);
}

std::string encode(const google::protobuf::Message& m) { return m.SerializeAsString(); }

pellis::ConfigResponse config_version(std::uint64_t version) {
  pellis::ConfigResponse reply;
  reply.set_pellis_config_version(version);
  return reply;
}

// A configuration with one template whose text is `text_size` bytes long.
pellis::ConfigResponse config_with_template(std::uint64_t version, std::size_t text_size) {
  pellis::ConfigResponse reply = config_version(version);
  auto* t = reply.add_templates();
  t->set_template_id("big-template");
  t->set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  t->set_enabled(true);
  pellis::EventConfig config;
  config.mutable_message_content()->set_title(std::string(text_size, 't'));
  (*t->mutable_event_configs())["DLP_EVENT_TYPE_PERIPHERAL_CONTROL"] = config;
  return reply;
}

pellis::AssetsResponse assets_of(const std::vector<fixtures::ZipEntry>& entries, std::uint64_t version) {
  pellis::AssetsResponse reply;
  reply.set_assets_data(fixtures::make_zip(entries));
  reply.set_assets_version(version);
  return reply;
}

// Bytes that do not compress.
std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// One query on the database file (the first column of every row, as text).
std::vector<std::string> query(const fs::path& db_file, const char* sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + db_file.string()};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  } else {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The same query as the running service sees its files (a folder mounted only in its
// namespace): a forked child joins the service's mount namespace and runs the sqlite3 shell there.
// The child only makes system calls before it execs: this process has threads of its own (the
// fake portal's, the fake agent's), and a child of a threaded process that allocates can wait for
// ever on an allocator lock some other thread held at the fork. The rows (first column) come back
// one a line, or the shell's error.
std::vector<std::string> query_seen(const fixtures::IsolatedProcess& service, const fs::path& db_file,
                                    const char* sql) {
  if (!fs::exists(service.seen_path(db_file))) return {"no file " + db_file.string()};
  const std::string ns = "/proc/" + std::to_string(service.pid()) + "/ns/mnt";
  std::vector<std::string> args = {"sqlite3", "-init", "/dev/null", "-batch", "-noheader", "-list", "-nullvalue", "NULL",
                                   "-cmd", ".timeout 5000", db_file.string(), sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  static constexpr char NO_NAMESPACE[] = "cannot enter the service's namespace\n";
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) {
      (void)!write(pipe_fds[1], NO_NAMESPACE, sizeof NO_NAMESPACE - 1);
      _exit(1);
    }
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    execv("/usr/bin/sqlite3", argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> rows;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    rows.push_back(text.substr(start, end - start));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rows.push_back("exit status " + std::to_string(status));
  return rows;
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills the file system of `folder` with the file `filler`, leaving about `leave` bytes free.
void fill(const fs::path& filler, std::uint64_t leave) {
  const std::uint64_t free = free_bytes(filler.parent_path());
  std::ofstream out(filler, std::ios::binary | std::ios::app);
  const std::string block(4096, 'f');
  for (std::uint64_t n = 0; n + leave + block.size() <= free && out; n += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// ---- The portal ---------------------------------------------------------------------------------

// 500 replies are clear errors that keep the HTTP client (they are no authorisation failure);
// each road reports its own failure, and the next trigger tries again and succeeds once the
// portal is back.
TEST(PortalFaults, ServerErrorsAreReportedAndTheNextTriggerRetries) {
  Service service;
  for (const char* path : {FakePortal::CONFIG_PATH, FakePortal::ASSETS_PATH,
                           FakePortal::EXEMPTION_REQUEST_PATH}) {
    service.portal().set_reply(path, {500, "portal is down"});
  }
  ASSERT_TRUE(service.start());
  auto desktop = desktop_of(service);
  ASSERT_TRUE(desktop) << service.log();
  ASSERT_TRUE(service.send_credentials());
  const std::string config_url = service.url(FakePortal::CONFIG_PATH);
  ASSERT_TRUE(service.logged("Failed to fetch config after auth token update: Request to " + config_url +
                             " failed with status 500 Internal Server Error: portal is down"));

  // The desktop's exemption request fails with the error the pages translate; nothing pending.
  ASSERT_TRUE(service.plugin_reports("fault-1"));
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) << service.log();
  ASSERT_TRUE(ask_exemption(*desktop, "fault-1"));
  auto refused = exemption_answer(*desktop);
  ASSERT_TRUE(refused) << service.log();
  EXPECT_FALSE(refused->success());
  EXPECT_EQ(refused->error_message(), "i18n::errors.exemption_processing_failed");
  EXPECT_TRUE(service.logged("Failed to create exemption request for incident fault-1: Request to " +
                             service.url(FakePortal::EXEMPTION_REQUEST_PATH) +
                             " failed with status 500 Internal Server Error: portal is down"));

  // The configuration comes back, the assets still fail: the configuration is kept, the assets'
  // failure is reported on its own.
  service.portal().set_reply(FakePortal::CONFIG_PATH, {200, encode(config_version(7))});
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Updated pellis config version to 7"));
  ASSERT_TRUE(service.logged("Failed to fetch/store assets after config update: Request to " +
                             service.url(FakePortal::ASSETS_PATH) +
                             " failed with status 500 Internal Server Error: portal is down"));

  // Everything back: the next notice fetches the assets and the next request is accepted.
  service.portal().set_reply(FakePortal::ASSETS_PATH,
                             {200, encode(assets_of({{"logo.png", "logo"}}, 3))});
  service.portal().set_reply(FakePortal::EXEMPTION_REQUEST_PATH, {200, ""});
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Updated assets version to 3"));
  EXPECT_EQ(fixtures::read_file(service.library() / "Application Support/Corvantis/Quenlow/Assets/logo.png"),
            "logo");
  ASSERT_TRUE(ask_exemption(*desktop, "fault-1"));
  auto accepted = exemption_answer(*desktop);
  ASSERT_TRUE(accepted) << service.log();
  EXPECT_TRUE(accepted->success()) << accepted->error_message();

  const std::string log = service.log();
  EXPECT_EQ(log.find("Cleared HTTP client"), std::string::npos) << "a 500 is no authorisation failure";
  EXPECT_TRUE(service.stops_cleanly());
}

// A portal that reads the request and never answers: the request ends by the HTTP client's
// timeout. Meanwhile everything that does not need the portal goes on, and the portal roads
// queued behind it (a desktop's exemption request, a plug-in's notice, the token refresh that
// follows the credentials) all complete once it has ended.
TEST(PortalFaults, ASilentPortalEndsByTheTimeoutAndHoldsNoRoadForEver) {
  Service service;
  ScriptedReply silent;
  silent.never_answer = true;
  service.portal().push_reply(FakePortal::CONFIG_PATH, silent);
  ASSERT_TRUE(service.start());
  auto desktop = desktop_of(service);
  ASSERT_TRUE(desktop) << service.log();
  // A token already expired: its refresh is asked for as soon as the credentials are handled.
  ASSERT_TRUE(service.send_credentials("a", -10));
  const std::string config_url = service.url(FakePortal::CONFIG_PATH);
  ASSERT_TRUE(service.logged("Sending GET request to: " + config_url));

  // Incidents and the history do not wait for the portal.
  ASSERT_TRUE(service.plugin_reports("silent-1"));
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) << service.log();
  EXPECT_EQ(history_ids(*desktop), std::vector<std::string>{"silent-1"});
  // These two wait for the one request in flight.
  ASSERT_TRUE(ask_exemption(*desktop, "silent-1"));
  ASSERT_TRUE(service.plugin_announces_config());

  ASSERT_TRUE(service.logged("Failed to send GET request to " + config_url + ": Timeout was reached", 1,
                             PAST_TIMEOUT));
  ASSERT_TRUE(service.logged("Failed to fetch config after auth token update: Failed to send GET request to " +
                             config_url));
  auto answer = exemption_answer(*desktop);
  ASSERT_TRUE(answer) << service.log();
  EXPECT_TRUE(answer->success()) << answer->error_message();
  ASSERT_TRUE(service.logged("Config update processed successfully, connection will close"));
  // The credentials' handling went on to the refresh: the agent is asked for new credentials.
  std::optional<fixtures::AgentFrame> frame;
  while ((frame = service.agent().read(LIMIT)) &&
         frame->type != vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST) {
  }
  ASSERT_TRUE(frame) << service.log();
  // And the agent link takes the next credentials at once.
  ASSERT_TRUE(service.send_credentials("b"));
  ASSERT_TRUE(service.logged("Successfully fetched and stored PELLIS config after auth token update"));
  EXPECT_TRUE(service.stops_cleanly());
}

// The portal shows a certificate for another name: the connection is refused before anything is
// sent or read, and every later try is refused the same way.
TEST(PortalFaults, ACertificateForAnotherNameIsRefused) {
  Options options;
  options.certificate_host = "portal.elsewhere.example";
  Service service(options);
  service.portal().set_reply(FakePortal::CONFIG_PATH, {200, encode(config_version(9))});
  ASSERT_TRUE(service.start());
  auto desktop = desktop_of(service);
  ASSERT_TRUE(desktop) << service.log();
  ASSERT_TRUE(service.send_credentials());
  const std::string failed = "Failed to send GET request to " + service.url(FakePortal::CONFIG_PATH) + ": ";
  ASSERT_TRUE(service.logged("Failed to fetch config after auth token update: " + failed));
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Error handling event connection: " + failed));
  const std::string log = service.log();
  EXPECT_NE(log.find(std::string("host name '") + fixtures::PORTAL_TEST_HOST + "'"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Updated pellis config version"), std::string::npos);
  EXPECT_TRUE(service.portal().requests().empty()) << "a request reached the portal";
  ASSERT_TRUE(service.stops_cleanly());
  EXPECT_TRUE(query(fixtures::product_dir(service.library()) / "Data" / "pellis.db",
                    "SELECT value FROM metadata WHERE key = 'pellis_config_version'")
                  .empty());
}

// Reply bodies far beyond anything the portal sends are cut off at the client's limit, whether
// announced by their length or streamed in chunks, and whatever their status: the service's
// memory stays bounded, the error says why, and the next reply is read as usual.
TEST(PortalFaults, AnEndlessReplyBodyIsRefusedAtTheLimit) {
  Service service;
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.send_credentials());
  ASSERT_TRUE(service.logged("Successfully fetched and stored PELLIS config after auth token update"));

  constexpr std::uint64_t HUGE_BODY = 512ull << 20;
  const std::string url = service.url(FakePortal::CONFIG_PATH);
  struct Case {
    int status;
    bool chunked;
    std::string error;  // the outermost error of the fetch
  };
  const Case cases[] = {
      {200, false, "Failed to read response body from " + url},
      {200, true, "Failed to read response body from " + url},
      {500, true, "Request to " + url + " failed with status 500 Internal Server Error: Unknown error"},
  };
  std::size_t n = 0;
  std::map<std::string, std::size_t> errors;
  for (const Case& c : cases) {
    ++n;
    ScriptedReply endless{c.status, ""};
    endless.streamed_size = HUGE_BODY;
    endless.chunked = c.chunked;
    service.portal().push_reply(FakePortal::CONFIG_PATH, endless);
    ASSERT_TRUE(service.plugin_announces_config());
    ASSERT_TRUE(service.logged("Reply from " + url + " refused: reply body exceeds the limit of 8388608 bytes", n))
        << c.status << (c.chunked ? " chunked" : "");
    ASSERT_TRUE(service.logged("Error handling event connection: " + c.error, ++errors[c.error]));
  }
  auto peak = service.process().peak_memory_kib();
  ASSERT_TRUE(peak);
  // The body is 512 MiB; the service holds at most its limit of it at a time. (The sanitizers'
  // allocators keep freed memory back and add their own, so the bound holds only without them.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(QUENLOW_THREAD_SANITIZER)
  EXPECT_LT(*peak, 128 * 1024) << "peak resident memory (KiB)";
#endif
  std::printf("[ peak     ] Quenlowd VmHWM after three 512 MiB replies: %ld KiB\n", *peak);

  service.portal().set_reply(FakePortal::CONFIG_PATH, {200, encode(config_version(5))});
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Updated pellis config version to 5"));
  EXPECT_TRUE(service.stops_cleanly());
}

// ---- Full disks -----------------------------------------------------------------------------------

// The Data folder fills up: an incident that cannot be stored is reported and still shown,
// a configuration that cannot be stored leaves the stored one as it was, the stored rows stay
// intact, and storing works again once there is room.
TEST(DiskFull, DataFolder) {
  Options options;
  options.tmpfs.push_back({PRODUCT / "Data", 4u << 20});
  Service service(options);
  ASSERT_TRUE(service.start());
  auto desktop = desktop_of(service);
  ASSERT_TRUE(desktop) << service.log();
  ASSERT_TRUE(service.send_credentials());
  ASSERT_TRUE(service.logged("Auth token and user_id updated successfully (session 0)"));
  ASSERT_TRUE(service.plugin_reports("before"));
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) << service.log();

  const fs::path filler = service.seen("Data/filler");
  fill(filler, 0);
  // Space the database already holds may take a few rows; it runs out soon.
  std::vector<std::string> stored = {"before"};
  bool refused = false;
  std::string refused_id;
  for (int i = 0; i < 40 && !refused; ++i) {
    const std::string id = "full-" + std::to_string(i);
    ASSERT_TRUE(service.plugin_reports(id, 64 * 1024));
    for (auto end = std::chrono::steady_clock::now() + LIMIT; std::chrono::steady_clock::now() < end;) {
      const std::string log = service.log();
      if (log.find("Failed to store event details for incident " + id + " ") != std::string::npos) {
        refused = true;
        refused_id = id;
        break;
      }
      if (log.find("Successfully stored incident " + id + " ") != std::string::npos) {
        stored.push_back(id);
        ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT));
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(refused) << "the disk never filled up:\n" << service.log();
  EXPECT_NE(service.log().find("database or disk is full"), std::string::npos);
  auto shown = desktop->read_message<ui::AlertDisplayInfo>(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                                           LIMIT);
  ASSERT_TRUE(shown) << "no notice for the incident that could not be stored\n" << service.log();
  EXPECT_EQ(shown->incident_id(), refused_id);
  ASSERT_TRUE(service.logged("Error handling event connection: "));
  auto during = history_ids(*desktop);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(during, stored);
  const fs::path db_file = PRODUCT / "Data/pellis.db";
  const char* TEMPLATES = "SELECT count(*) FROM event_templates";
  const auto templates_before = query_seen(service.process(), db_file, TEMPLATES);
  service.portal().set_reply(FakePortal::CONFIG_PATH, {200, encode(config_with_template(4, 512 * 1024))});
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Fetched PELLIS config: 1 templates, 0 brand profiles, version: 4"));
  ASSERT_TRUE(service.logged("Error handling event connection: ", 2));  // the incident's, then this
  EXPECT_EQ(count_of(service.log(), "Updated pellis config version to 4"), 0u);
  EXPECT_EQ(query_seen(service.process(), db_file, TEMPLATES), templates_before);
  EXPECT_EQ(query_seen(service.process(), db_file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  // Room again: the next incident and the next configuration are stored.
  fs::remove(filler);
  ASSERT_TRUE(service.plugin_reports("after"));
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) << service.log();
  stored.push_back("after");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(history_ids(*desktop), stored);
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Updated pellis config version to 4"));
  EXPECT_EQ(query_seen(service.process(), db_file, "SELECT template_id FROM event_templates"),
            std::vector<std::string>{"big-template"});
  EXPECT_EQ(query_seen(service.process(), db_file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(service.stops_cleanly());
}

// The Assets folder fills up: neither an archive that cannot be written nor one that cannot be
// unpacked leaves a cut-off image under an asset's name or replaces a good one, the version is
// not recorded, and the next fetch with room completes the update.
TEST(DiskFull, AssetsFolder) {
  Options options;
  options.tmpfs.push_back({PRODUCT / "Assets", 2u << 20});
  Service service(options);
  service.portal().set_reply(FakePortal::ASSETS_PATH, {200, encode(assets_of({{"logo.png", "logo v1"}}, 1))});
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.send_credentials());
  ASSERT_TRUE(service.logged("Updated assets version to 1"));
  const fs::path logo = service.seen("Assets/logo.png");
  ASSERT_EQ(fixtures::read_file(logo), "logo v1");

  const std::string v2 = noise(300'000);
  service.portal().set_reply(
      FakePortal::ASSETS_PATH,
      {200, encode(assets_of({{"icon.png", "icon"}, {"logo.png", v2, /*deflate=*/false}}, 2))});
  const fs::path filler = service.seen("Assets/filler");
  const std::string failed = "Failed to fetch/store assets after config update: Failed to write ";
  // Too little room for the archive itself, then room for the archive but not for its content.
  std::size_t n = 0;
  for (std::uint64_t leave : {100'000u, 400'000u}) {
    ++n;
    fs::remove(filler);
    fill(filler, leave);
    ASSERT_TRUE(service.plugin_announces_config());
    ASSERT_TRUE(service.logged(failed, n)) << leave;
    const std::string log = service.log();
    EXPECT_NE(log.find("No space left on device"), std::string::npos);
    const std::string kept = fixtures::read_file(logo);
    EXPECT_TRUE(kept == "logo v1") << "a good image was replaced by " << kept.size() << " bytes, " << leave;
    EXPECT_FALSE(fs::exists(service.seen("Assets/.entry.part"))) << leave;
  }
  EXPECT_EQ(count_of(service.log(), "Updated assets version to 2"), 0u);

  fs::remove(filler);
  ASSERT_TRUE(service.plugin_announces_config());
  ASSERT_TRUE(service.logged("Updated assets version to 2")) << service.log();
  EXPECT_TRUE(fixtures::read_file(logo) == v2);
  EXPECT_EQ(fixtures::read_file(service.seen("Assets/icon.png")), "icon");
  EXPECT_FALSE(fs::exists(service.seen("Assets/update.zip")));
  EXPECT_TRUE(service.stops_cleanly());
}

// Out of file descriptors: plug-ins that stay connected without writing use up the service's
// limit, and every further accept fails. The failure is logged and retried after a pause, not in
// a tight loop; once the plug-ins leave, incidents are taken again.
TEST(DescriptorsExhausted, AcceptFailuresPauseAndTheServiceRecovers) {
  Service service;
  ASSERT_TRUE(service.start());
  const pid_t pid = service.process().pid();
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd"))
    ++open_now;
  rlimit old_limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
  const rlimit low{open_now + 8, old_limit.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<DesktopClient> idle;
  for (int i = 0; i < 30; ++i) {
    auto plugin = DesktopClient::connect(service.event_socket(), LIMIT);
    ASSERT_TRUE(plugin);
    idle.push_back(std::move(*plugin));
  }
  const std::string failure = "Error accepting event connection";
  ASSERT_TRUE(service.logged(failure));
  std::this_thread::sleep_for(1500ms);
  // About fifteen at one try per 100 ms; a loop without a pause logs thousands.
  EXPECT_LT(count_of(service.log(), failure), 100u);

  idle.clear();
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
  ASSERT_TRUE(service.plugin_reports("after-exhaustion"));
  EXPECT_TRUE(service.logged("Successfully stored incident after-exhaustion"));
  EXPECT_TRUE(service.stops_cleanly());
}

// Started with a soft descriptor limit far below the hard one: the service raises the soft limit
// to the hard one, so a crowd of plug-ins that connect and never write neither makes accepting
// fail nor keeps a valid incident waiting.
TEST(DescriptorsExhausted, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 1024u) << "a hard limit too low for this test";
  // The hard limit stays: raising it again would take a capability the test may not have.
  const rlimit low{64, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<Service> service;
  service.emplace();  // inherits the low soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0) << std::strerror(errno);
  ASSERT_TRUE(service->start());
  EXPECT_TRUE(service->logged(
      "Open file limit: soft 64 raised to the hard limit " + std::to_string(own.rlim_max)));
  rlimit seen{};
  ASSERT_EQ(prlimit(service->process().pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max);

  std::vector<DesktopClient> idle;
  for (int i = 0; i < 300; ++i) {
    auto plugin = DesktopClient::connect(service->event_socket(), LIMIT);
    ASSERT_TRUE(plugin);
    idle.push_back(std::move(*plugin));
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->plugin_reports("among-idle-plugins"));
  // Well within the idle plug-ins' read timeout, which is what frees their descriptors.
  EXPECT_TRUE(service->logged("Successfully stored incident among-idle-plugins", 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  EXPECT_EQ(count_of(service->log(), "Error accepting event connection"), 0u);
  idle.clear();
  EXPECT_TRUE(service->stops_cleanly());
}

}  // namespace
