// The web processes that run the pages of a test's in-process shell, found in /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace ui_test {

// This process's web processes (WebKitWebProcess, at any depth below it).
inline std::vector<pid_t> web_processes() {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0])) == 0) continue;
    const std::string stat = fixtures::read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::stoi(id);
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProc", 0) != 0) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) != 0 ? parent[up] : 0) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace ui_test
