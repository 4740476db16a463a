// The whole service under load: the real Quenlowd, isolated, with the fake agent and the fake
// portal attached and a desktop client connected as the incidents' user; N plug-ins write
// incidents at a set total rate for a set time, each on a connection of its own, as plug-ins do.
//
// Reports incidents sent, rows stored, notices received (and names every incident missing from
// either), the latency from a plug-in's connect to the notice frame at the desktop client
// (p50/p99/max), the service's CPU time (in all and per incident) and its peak resident memory
// (VmHWM).
//
// Targets at 1,000 incidents a second: p99 under 2 ms, peak resident memory under 40 MB,
// nothing lost. Exit status 1 when anything was lost.
//
//   build/<dir>/bench/service/load_driver [--plugins=50] [--rate=1000] [--duration=60]
// (needs root, like the end-to-end tests)
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/process_figures.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/jwt_token.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;

constexpr auto LIMIT = 20s;
// How long notices may still come once the last plug-in has written.
constexpr auto DRAIN = 10s;
constexpr const char* ID_PREFIX = "load-";

struct Options {
  int plugins = 50;
  int rate = 1000;      // incidents a second, all plug-ins together
  int duration = 60;    // seconds
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* flag) -> int {
      return arg.rfind(flag, 0) == 0 ? std::stoi(arg.substr(std::string(flag).size())) : -1;
    };
    if (int v = value("--plugins="); v > 0) o.plugins = v;
    else if (int v = value("--rate="); v > 0) o.rate = v;
    else if (int v = value("--duration="); v > 0) o.duration = v;
    else {
      std::fprintf(stderr, "usage: %s [--plugins=N] [--rate=PER_SECOND] [--duration=SECONDS]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A DLP incident for the desktop client's user.
std::string incident(std::size_t k) {
  pellis::Incident i;
  i.set_id(ID_PREFIX + std::to_string(k));
  i.set_user_id("loaduser@corp");
  i.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  i.set_action(pellis::ACTION_BLOCK);
  i.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_PERIPHERAL_CONTROL);
  i.mutable_timestamp()->set_seconds(unix_now());
  (*i.mutable_parameters())["peripheral_type"] = "USB";
  (*i.mutable_parameters())["peripheral_name"] = "SanDisk";
  (*i.mutable_parameters())["action"] = "block";
  return i.SerializeAsString();
}

// The incident ids stored in the database file; the integrity check's answer in `integrity`.
std::set<std::string> stored_ids(const std::filesystem::path& file, std::string& integrity) {
  std::set<std::string> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return ids;
  }
  auto each_row = [&](const char* sql, auto on_row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      on_row(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  };
  each_row("PRAGMA integrity_check", [&](const char* text) { integrity += text; });
  each_row("SELECT incident_id FROM events", [&](const char* id) { ids.insert(id); });
  sqlite3_close(db);
  return ids;
}

// The service's ERROR records, each text once with its count (the time and thread left out).
std::string error_records(const std::string& log) {
  std::map<std::string, int> counts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto level = line.find(" ERROR ");
    if (level == std::string::npos) continue;
    // "<date> <time> ERROR <pid> <tid> <file:line> <text>": keep the file and the text.
    std::istringstream fields(line.substr(level + 7));
    std::string pid;
    std::string tid;
    fields >> pid >> tid;
    std::string rest;
    std::getline(fields, rest);
    ++counts[rest.substr(0, 160)];
  }
  std::string out;
  for (const auto& [text, n] : counts) out += fmt::format("\n  {} x{}", text, n);
  return out.empty() ? "none" : out;
}

// "none", or the count and the first ids.
std::string name_missing(const std::vector<std::size_t>& missing) {
  if (missing.empty()) return "none";
  std::string out = fmt::format("{}:", missing.size());
  for (std::size_t i = 0; i < missing.size() && i < 20; ++i) out += fmt::format(" {}{}", ID_PREFIX, missing[i]);
  if (missing.size() > 20) out += " ...";
  return out;
}

int run(const Options& options) {
  const std::size_t total = static_cast<std::size_t>(options.rate) * static_cast<std::size_t>(options.duration);
  fixtures::TempDir dir("quenlow-load");
  const auto library = dir / "library";
  std::filesystem::create_directories(library);
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "pki");
  const fixtures::TestPki pki = fixtures::make_test_pki(dir / "pki");
  fixtures::FakePortal portal(pki);
  fixtures::write_file(dir / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
  fixtures::FakeAgent agent(fixtures::agent_socket_path(library));
  fixtures::IsolatedProcess service({library, dir / "hosts", pki.ca_bundle, dir / "out"}, QUENLOWD_PATH,
                                    {"--debug"});
  const pid_t pid = service.pid();
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n--- service log ---\n%s\n", what, service.log_text().c_str());
    return 1;
  };
  if (!service.wait_for_log("Event IPC server listening (secured) at ", LIMIT)) return fail("no event socket");
  if (!agent.accept(LIMIT)) return fail("the service did not connect to the agent");
  auto desktop = DesktopClient::connect(fixtures::ui_socket_path(library), LIMIT);
  if (!desktop || !desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT)) {
    return fail("no desktop connection");
  }

  // The agent's credentials name the desktop session's user.
  vantor::PortalAuthInfo credentials;
  credentials.set_user_id("LoadUser");
  credentials.set_access_token(test_support::jwt_with_claims("{\"exp\":" + std::to_string(unix_now() + 7200) + "}"));
  credentials.set_pellis_portal(portal.base_url());
  credentials.set_features(3);
  credentials.set_agent_identity_token("identity-token");
  credentials.set_session_id(0);
  if (!agent.send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString()) ||
      !service.wait_for_log("Auth token and user_id updated successfully (session 0)", LIMIT) ||
      !desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT)) {
    return fail("the credentials did not arrive");
  }
  // The credentials start a configuration and assets fetch; the load starts once it has ended.
  for (auto end = Clock::now() + LIMIT;; std::this_thread::sleep_for(20ms)) {
    const std::string log = service.log_text();
    if (log.find("Fetched PELLIS assets") != std::string::npos ||
        log.find("Assets not modified") != std::string::npos ||
        log.find("Failed to fetch/store assets") != std::string::npos) {
      break;
    }
    if (Clock::now() > end) return fail("the fetch after the credentials did not end");
  }

  const std::filesystem::path event_socket = fixtures::product_dir(library) / "IPC" / "Quenlowd-C9D5E3F7.sock";
  // Nanoseconds since `start` of each incident's connect and of its notice; 0 while none.
  std::vector<std::atomic<std::int64_t>> connected(total);
  std::vector<std::atomic<std::int64_t>> noticed(total);
  std::atomic<std::size_t> notices{0};
  std::atomic<std::size_t> duplicates{0};
  std::atomic<std::size_t> send_failures{0};
  const std::string load_before = bench_figures::load_average();
  const double cpu_before = bench_figures::cpu_seconds(pid);
  const auto start = Clock::now() + 100ms;
  auto since_start = [start] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); };

  // Reads until the stream ends (the main thread shuts it down once the notices are in): a read
  // with a short limit could give up in the middle of a frame and lose the stream's framing.
  std::thread reader([&] {
    while (auto frame = desktop->read(std::chrono::duration_cast<std::chrono::milliseconds>(LIMIT * 10))) {
      if (frame->type != vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO) continue;
      const std::int64_t at = since_start();
      ui::AlertDisplayInfo notice;
      if (!notice.ParseFromString(frame->payload) || notice.incident_id().rfind(ID_PREFIX, 0) != 0) continue;
      const std::size_t k = std::stoull(notice.incident_id().substr(std::string(ID_PREFIX).size()));
      if (k >= total) continue;
      std::int64_t none = 0;
      if (noticed[k].compare_exchange_strong(none, at)) {
        ++notices;
      } else {
        ++duplicates;
      }
    }
  });

  const auto period = std::chrono::nanoseconds(1'000'000'000LL / options.rate);
  std::vector<std::thread> plugins;
  for (int p = 0; p < options.plugins; ++p) {
    plugins.emplace_back([&, p] {
      for (std::size_t k = static_cast<std::size_t>(p); k < total; k += static_cast<std::size_t>(options.plugins)) {
        const std::string frame = incident(k);
        std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(k));
        connected[k].store(std::max<std::int64_t>(since_start(), 1));
        auto plugin = DesktopClient::connect(event_socket, 1s);
        if (!plugin || !plugin->send(vantor::IPC_MESSAGE_TYPE_INCIDENT, frame)) ++send_failures;
      }
    });
  }
  for (auto& t : plugins) t.join();
  const double sending_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto end = Clock::now() + DRAIN; notices.load() < total && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ::shutdown(desktop->fd(), SHUT_RDWR);
  reader.join();
  const double cpu_after = bench_figures::cpu_seconds(pid);
  const long peak_kb = bench_figures::status_kb(pid, "VmHWM:");
  const long rss_kb = bench_figures::status_kb(pid, "VmRSS:");
  const std::string load_after = bench_figures::load_average();

  service.send_signal(SIGINT);
  const auto status = service.wait(LIMIT);
  const bool clean_exit = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  std::string integrity;
  const std::set<std::string> rows = stored_ids(fixtures::product_dir(library) / "Data" / "pellis.db", integrity);

  std::vector<double> latency_ms;
  std::vector<std::size_t> missing_rows;
  std::vector<std::size_t> missing_notices;
  for (std::size_t k = 0; k < total; ++k) {
    if (rows.count(ID_PREFIX + std::to_string(k)) == 0) missing_rows.push_back(k);
    const std::int64_t at = noticed[k].load();
    if (at == 0) {
      missing_notices.push_back(k);
      continue;
    }
    latency_ms.push_back(static_cast<double>(at - connected[k].load()) / 1e6);
  }

  std::printf("load: %d plug-ins, %d incidents/s for %d s (sending took %.1f s)\n", options.plugins, options.rate,
              options.duration, sending_s);
  std::printf("incidents sent:      %zu (%zu failed to send)\n", total - send_failures.load(), send_failures.load());
  std::printf("rows stored:         %zu, missing %s\n", total - missing_rows.size(), name_missing(missing_rows).c_str());
  std::printf("notices received:    %zu, missing %s, repeated %zu\n", notices.load(),
              name_missing(missing_notices).c_str(), duplicates.load());
  if (!latency_ms.empty()) {
    std::printf("connect to notice:   p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 2 ms)\n",
                bench_figures::percentile(latency_ms, 0.50), bench_figures::percentile(latency_ms, 0.99),
                bench_figures::percentile(latency_ms, 1.0));
  }
  // The slow part of a run shows when it came: p99 of each ten seconds of sending.
  std::vector<std::vector<double>> windows;
  for (std::size_t k = 0; k < total; ++k) {
    if (noticed[k].load() == 0) continue;
    const auto w = static_cast<std::size_t>(connected[k].load() / 10'000'000'000LL);
    if (windows.size() <= w) windows.resize(w + 1);
    windows[w].push_back(static_cast<double>(noticed[k].load() - connected[k].load()) / 1e6);
  }
  std::string by_window;
  for (const auto& w : windows) {
    by_window += w.empty() ? std::string(" -") : fmt::format(" {:.1f}", bench_figures::percentile(w, 0.99));
  }
  std::printf("p99 per 10 s (ms):  %s\n", by_window.c_str());
  std::printf("service CPU time:    %.2f s during the load (%.0f%% of one core), %.3f ms per incident\n",
              cpu_after - cpu_before, 100.0 * (cpu_after - cpu_before) / sending_s,
              1000.0 * (cpu_after - cpu_before) / static_cast<double>(std::max<std::size_t>(total, 1)));
  std::printf("service memory:      peak %.1f MB (VmHWM), %.1f MB at the end (target peak < 40 MB)\n",
              static_cast<double>(peak_kb) / 1024.0, static_cast<double>(rss_kb) / 1024.0);
  std::printf("database:            integrity_check %s; exit after SIGINT: %s\n", integrity.c_str(),
              clean_exit ? "status 0" : "NOT clean");
  std::string logs;  // the log and the files it rolled over into
  for (const auto& entry : std::filesystem::directory_iterator(service.log_path().parent_path())) {
    if (entry.path().filename().string().rfind("Quenlowd", 0) == 0) logs += fixtures::read_file(entry.path());
  }
  std::printf("service ERROR records: %s\n", error_records(logs).c_str());
  std::printf("load average:        before %s; after %s\n", load_before.c_str(), load_after.c_str());
  const bool lost = !missing_rows.empty() || !missing_notices.empty() || send_failures.load() != 0;
  return lost || !clean_exit || integrity != "ok" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) { return run(parse(argc, argv)); }
