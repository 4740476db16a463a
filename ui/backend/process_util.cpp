/*
 * Decides whether the tray icon shows by reading process names from /proc. One scan looks for two
 * names together and stops early once both are found; nothing is cached, so each question that
 * needs processes reads the table afresh.
 */
#include "ui/backend/process_util.h"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>

#include "logger/logger.h"

namespace process_util {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Bytes from 0x80 up match only when identical, so case folding stays within ASCII.
    if (x >= 0x80 || y >= 0x80 || std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// One pass over the process table, looking for both names at once.
void scan(std::string_view a, bool& a_running, std::string_view b, bool& b_running) {
  a_running = b_running = false;
  std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
  // If /proc cannot be opened, both names count as not running.
  if (!proc) return;
  while (const dirent* entry = readdir(proc.get())) {
    const std::string_view pid(entry->d_name);
    // Only all-digit entries are processes; others, such as "self", are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::ifstream comm("/proc/" + std::string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) continue;  // the process has ended meanwhile
    if (!a_running && equals_ignoring_ascii_case(name, a)) a_running = true;
    if (!b_running && equals_ignoring_ascii_case(name, b)) b_running = true;
    if (a_running && b_running) return;
  }
}

}  // namespace

bool process_running(std::string_view name) {
  bool running = false, unused = false;
  scan(name, running, "", unused);
  return running;
}

bool should_show_tray_icon(std::int32_t features) {
  // Features 4 gives 4 & 3 = 0 and hides the icon; 5 gives 1 and goes on to the scan.
  if ((features & 3) == 0) return false;
  bool agent = false, vpn = false;
  scan(AGENT_PROCESS_NAME, agent, VPN_PROCESS_NAME, vpn);
  QLOG_TRACE("'{}' is {}, '{}' is {}", AGENT_PROCESS_NAME, agent ? "running" : "not running",
             VPN_PROCESS_NAME, vpn ? "running" : "not running");
  // Neither process running gives true, the agent alone false, and the VPN client true with or
  // without the agent.
  return vpn || !agent;
}

}  // namespace process_util
