// Figures the benchmark programs report about a run: percentiles of a sample, and a process's
// resident memory and CPU time as the kernel counts them in /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench_figures {

// The value at fraction `p` (0 to 1) of the sorted sample; the sample must not be empty.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A "kB" field of /proc/{pid}/{file} ("VmRSS:" of status, "Pss:" of smaps_rollup), 0 when
// unreadable or absent.
inline long proc_kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string word;
  while (in >> word) {
    if (word == key) {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// A "kB" field of /proc/{pid}/status ("VmRSS:", "VmHWM:").
inline long status_kb(pid_t pid, const std::string& field) { return proc_kb(pid, "status", field); }

// User and system CPU time of every thread of a process so far, in seconds; -1 when unreadable.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted from its closing parenthesis, which
  // ends field 2; utime and stime are fields 14 and 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first line of /proc/loadavg ("1.20 0.90 0.70 2/300 12345").
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace bench_figures
