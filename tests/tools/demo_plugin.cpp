// quenlow_demo_plugin: stands in for an event plug-in and writes one experience-monitoring
// incident (a process using too much CPU) to the service's event socket, so that a freshly
// started system shows a notice. A test and demo tool, not part of the service.
//
//   quenlow_demo_plugin [--id ID] [--process NAME] [--cpu PERCENT] [--wait SECONDS]
//   quenlow_demo_plugin --agent [--user NAME] [--interval SECONDS]
//
// Monitoring notices go to every connected desktop program, so no user is needed. The socket is
// the one the service listens on below /Library; --wait keeps retrying while it is not there yet.
//
// --agent stands in for the monitoring agent instead, until SIGINT or SIGTERM: it listens on the
// agent's socket (as root, so the service's owner check accepts it), and to every connection of
// the service it sends credentials naming the desktop user (--user, else $SUDO_USER, else the
// caller) for the one desktop session, then a device-health sample every --interval seconds
// (5 by default: this machine's CPU, memory and disk use; Wi-Fi and internet as connected). It
// answers the chart-history request with the samples sent so far and a credentials-refresh
// request with the credentials again. The credentials carry no portal address and no tokens:
// there is no portal to reach.
#include <pwd.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "pellis/incident.pb.h"
#include "pellis/types.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/events.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"

namespace {

namespace vantor = pellis::vantor;
using Clock = std::chrono::steady_clock;

constexpr int INCIDENT_FRAME_TYPE = 1;
// The desktop program's connection is the service's one user-interface session.
constexpr std::uint32_t DESKTOP_SESSION_ID = 0;
// Samples kept for the chart-history answer: the last ten minutes at the default interval.
constexpr std::size_t KEPT_SAMPLES = 120;

int usage() {
  std::fputs("usage: quenlow_demo_plugin [--id ID] [--process NAME] [--cpu PERCENT] [--wait SECONDS]\n"
             "       quenlow_demo_plugin --agent [--user NAME] [--interval SECONDS]\n",
             stderr);
  return 2;
}

std::atomic<bool> g_stop{false};

void request_stop(int) { g_stop = true; }

std::string desktop_user() {
  if (const char* sudo_user = std::getenv("SUDO_USER"); sudo_user != nullptr && *sudo_user != '\0') {
    return sudo_user;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) return pw->pw_name;
  return "root";
}

// Busy and total jiffies of all CPUs (/proc/stat); nothing when unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_times() {
  std::ifstream stat("/proc/stat");
  std::string label;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) ||
      label != "cpu") {
    return std::nullopt;
  }
  const std::uint64_t busy = user + nice + system + irq + softirq + steal;
  return std::make_pair(busy, busy + idle + iowait);
}

std::uint32_t percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(100, part * 100 / whole));
}

std::uint32_t memory_percent() {
  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t total = 0, available = 0;
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (key == "MemTotal:") total = kib;
    if (key == "MemAvailable:") available = kib;
  }
  return total > available ? percent(total - available, total) : 0;
}

std::uint32_t disk_percent() {
  struct statvfs fs {};
  if (::statvfs("/", &fs) != 0 || fs.f_blocks == 0) return 0;
  return percent(fs.f_blocks - fs.f_bavail, fs.f_blocks);
}

class DeviceSampler {
 public:
  DeviceSampler() : last_cpu_(cpu_times()) {}

  vantor::AnalyticsMeasurementSnapshot next() {
    vantor::AnalyticsMeasurementSnapshot snapshot;
    snapshot.set_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
    std::uint32_t cpu = 0;
    if (auto now = cpu_times(); now && last_cpu_ && now->second > last_cpu_->second) {
      cpu = percent(now->first - last_cpu_->first, now->second - last_cpu_->second);
      last_cpu_ = now;
    }
    auto usage = [](vantor::UsageMeasurement* m, std::uint32_t value) {
      m->set_usage(value);
      m->set_threshold(90);
      m->set_level(value >= 90 ? vantor::USAGE_LEVEL_HIGH : vantor::USAGE_LEVEL_NORMAL);
    };
    usage(snapshot.mutable_cpu_usage_measurement(), cpu);
    usage(snapshot.mutable_memory_usage_measurement(), memory_percent());
    usage(snapshot.mutable_disk_usage_measurement(), disk_percent());
    // No Wi-Fi reading here: a steady good link.
    vantor::WifiQualityMeasurement* wifi = snapshot.mutable_wifi_quality_measurement();
    wifi->set_ssid("stand-in");
    wifi->set_quality(80);
    wifi->set_threshold(40);
    wifi->set_level(vantor::QUALITY_LEVEL_GOOD);
    snapshot.set_wifi_connection_state(vantor::CONNECTION_STATE_CONNECTED);
    snapshot.set_internet_connection_state(vantor::CONNECTION_STATE_CONNECTED);
    return snapshot;
  }

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_cpu_;
};

// The chart row the service makes of a snapshot, for the history answer.
vantor::AnalyticsChartData chart_row(const vantor::AnalyticsMeasurementSnapshot& s) {
  vantor::AnalyticsChartData row;
  row.set_timestamp(s.timestamp());
  row.set_cpu_usage(s.cpu_usage_measurement().usage());
  row.set_memory_usage(s.memory_usage_measurement().usage());
  row.set_disk_usage(s.disk_usage_measurement().usage());
  row.set_wifi_quality(s.wifi_quality_measurement().quality());
  row.set_wifi_connected(s.wifi_connection_state() == vantor::CONNECTION_STATE_CONNECTED);
  row.set_internet_connected(s.internet_connection_state() == vantor::CONNECTION_STATE_CONNECTED);
  return row;
}

// One connection of the service: credentials, then samples and answers until it ends (false) or
// a stop is asked for (true).
bool serve_connection(fixtures::FakeAgent& agent, const vantor::PortalAuthInfo& credentials,
                      std::chrono::seconds interval, DeviceSampler& sampler,
                      std::deque<vantor::AnalyticsChartData>& kept) {
  if (!agent.send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString())) {
    return false;
  }
  auto next_sample = Clock::now();
  while (!g_stop) {
    if (Clock::now() >= next_sample) {
      vantor::AnalyticsMeasurementSnapshot snapshot = sampler.next();
      if (!agent.send(vantor::IPC_MESSAGE_TYPE_ANALYTICS_MEASUREMENT_SNAPSHOT,
                      snapshot.SerializeAsString())) {
        return false;
      }
      kept.push_back(chart_row(snapshot));
      if (kept.size() > KEPT_SAMPLES) kept.pop_front();
      next_sample += interval;
    }
    // Short reads, so that a stop is seen within a fraction of a second.
    const auto slice = std::chrono::milliseconds(200);
    const auto started = Clock::now();
    std::optional<fixtures::AgentFrame> frame = agent.read(slice);
    if (!frame) {
      // An empty read well before its time limit: the service closed the connection.
      if (Clock::now() - started < slice / 2 && !g_stop) return false;
      continue;
    }
    if (frame->type == vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST) {
      vantor::GetAnalyticsDataResponse history;
      for (const auto& row : kept) *history.add_items() = row;
      if (!agent.send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE,
                      history.SerializeAsString())) {
        return false;
      }
    } else if (frame->type == vantor::IPC_MESSAGE_TYPE_REFRESH_AUTH_INFO_REQUEST) {
      if (!agent.send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString())) {
        return false;
      }
    }
  }
  return true;
}

int run_agent(const std::string& user, std::chrono::seconds interval) {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vantor::PortalAuthInfo credentials;
  credentials.set_user_id(user);
  credentials.set_features(vantor::AGENT_FEATURE_VANTOR);
  credentials.set_session_id(DESKTOP_SESSION_ID);

  const std::string path = paths::ipc_socket_path(paths::VANTOR_ENDPOINT_ID);
  std::optional<fixtures::FakeAgent> agent;
  try {
    agent.emplace(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlow_demo_plugin: %s at %s (are you root?)\n", e.what(), path.c_str());
    return 1;
  }
  std::printf("Standing in for the monitoring agent on %s: credentials for user %s, a sample every "
              "%lld s. Ctrl+C or SIGTERM stops it.\n",
              path.c_str(), user.c_str(), static_cast<long long>(interval.count()));
  std::fflush(stdout);
  DeviceSampler sampler;
  std::deque<vantor::AnalyticsChartData> kept;
  while (!g_stop) {
    if (!agent->accept(std::chrono::milliseconds(200))) continue;
    std::printf("The service connected\n");
    std::fflush(stdout);
    if (serve_connection(*agent, credentials, interval, sampler, kept)) break;
    agent->drop_connection();
    std::printf("The service's connection ended; waiting for the next\n");
    std::fflush(stdout);
  }
  return 0;  // the socket file goes with the agent
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--agent") {
    std::string user = desktop_user();
    long interval = 5;
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (i + 1 >= argc) return usage();
      const char* value = argv[++i];
      if (arg == "--user" && *value != '\0') {
        user = value;
      } else if (arg == "--interval") {
        char* end = nullptr;
        interval = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || interval < 1) return usage();
      } else {
        return usage();
      }
    }
    return run_agent(user, std::chrono::seconds(interval));
  }

  const auto now = std::time(nullptr);
  std::string id = "demo-" + std::to_string(now);
  std::string process = "renderd";
  std::string cpu = "97";
  long wait_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(), 0;
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--id") {
      id = value;
    } else if (arg == "--process") {
      process = value;
    } else if (arg == "--cpu") {
      cpu = value;
    } else if (arg == "--wait") {
      char* end = nullptr;
      wait_seconds = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || wait_seconds < 0) return usage();
    } else {
      return usage();
    }
  }

  pellis::Incident incident;
  incident.set_id(id);
  incident.set_user_id("system");
  incident.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  incident.set_vantor_event_type(pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  incident.mutable_timestamp()->set_seconds(now);
  (*incident.mutable_parameters())["process_name"] = process;
  (*incident.mutable_parameters())["cpu_usage"] = cpu;

  const std::string path = paths::ipc_socket_path(paths::EVENT_ENDPOINT_ID);
  auto plugin = fixtures::DesktopClient::connect(path, std::chrono::seconds(wait_seconds));
  if (!plugin) {
    std::fprintf(stderr, "quenlow_demo_plugin: cannot connect to %s (is Quenlowd running, and are you root?)\n",
                 path.c_str());
    return 1;
  }
  if (!plugin->send(INCIDENT_FRAME_TYPE, incident.SerializeAsString())) {
    std::fprintf(stderr, "quenlow_demo_plugin: writing the incident to %s failed\n", path.c_str());
    return 1;
  }
  std::printf("Sent monitoring incident %s (%s at %s%% CPU) to %s\n", id.c_str(), process.c_str(),
              cpu.c_str(), path.c_str());
  return 0;
}
