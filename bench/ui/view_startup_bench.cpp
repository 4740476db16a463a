// Start-up time of the real QuenlowView until its pop-up page is loaded (and the window still
// hidden), and the idle memory of all its processes (the program and the web engine's helper
// processes), under a private X display like the desktop tests.
//
// Targets: under 1 s to ready, under 150 MB idle.
//   build/release/bench/ui/view_startup_bench [runs]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/ui/x_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t parent_of(pid_t pid) {
  // The command name in this file is in parentheses and may itself hold spaces or ')', so parsing
  // starts after the last ')'. In "42 (a) b) S 7", close + 2 lands on 'S' and the parent read is
  // 7. A process that has already gone gives empty text and so 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  std::sscanf(all.c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

// The process and every descendant.
std::vector<pid_t> tree(pid_t root) {
  std::set<pid_t> members = {root};
  bool grew = true;
  // /proc need not list a parent before its children, so passes repeat until one adds nothing. A
  // grandchild seen before its parent is picked up on the next pass.
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Entries such as "self" are not processes, and std::stoi would throw on them.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (members.count(pid) == 0 && members.count(parent_of(pid)) != 0) {
        members.insert(pid);
        grew = true;
      }
    }
  }
  return {members.begin(), members.end()};
}

struct Run {
  // Stays negative when the page did not load in time; the memory fields then stay zero too.
  double ready_ms = -1;
  long rss_kb = 0;
  long pss_kb = 0;
  std::size_t processes = 0;
};

Run one_run(bool measure_memory) {
  // A new home for each run means the ready line found in the log can't come from an earlier run.
  fixtures::TempDir home("quenlow-view-bench");
  fs::path runtime = home / "run";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  fs::path log = home / "Library/Application Support/Corvantis/Quenlow/Logs/QuenlowView.log";
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execl(QUENLOWVIEW_PATH, QUENLOWVIEW_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  Run run;
  const std::string ready = "Page loaded in window 'main'";
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (fixtures::read_file(log).find(ready) != std::string::npos) {
      run.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (measure_memory && run.ready_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(5));  // idle
    for (pid_t p : tree(pid)) {
      // Summed RSS counts a shared page once per process, while PSS splits it among those mapping
      // it: 30 MB shared by three adds 90 MB to RSS but 30 MB to PSS.
      run.rss_kb += bench_figures::proc_kb(p, "status", "VmRSS:");
      run.pss_kb += bench_figures::proc_kb(p, "smaps_rollup", "Pss:");
      ++run.processes;
    }
  }
  // Collected before the root is killed, since orphaned helpers get another parent and could no
  // longer be found from pid.
  for (pid_t p : tree(pid)) {
    if (p != pid) kill(p, SIGKILL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, so that the median, front and back below have an element to read.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fixtures::XSession x;
  one_run(false);  // warm the font and shader caches once
  std::vector<double> times;
  Run memory;
  for (int i = 0; i < runs; ++i) {
    // Only the last run pays the five-second idle wait.
    Run r = one_run(i == runs - 1);
    if (r.ready_ms < 0) {
      std::fprintf(stderr, "run %d: the pop-up page never loaded\n", i + 1);
      return 1;
    }
    times.push_back(r.ready_ms);
    if (i == runs - 1) memory = r;
  }
  std::sort(times.begin(), times.end());
  // With an even count this median is the upper middle value: index 2 of 4.
  std::printf("QuenlowView start-up to the pop-up page loaded (hidden), %d runs: median %.0f ms, min %.0f ms, max %.0f ms (target < 1000 ms)\n",
              runs, times[times.size() / 2], times.front(), times.back());
  std::printf("Idle memory of all %zu QuenlowView processes: PSS %.1f MB, RSS sum %.1f MB (target < 150 MB)\n",
              memory.processes, memory.pss_kb / 1024.0, memory.rss_kb / 1024.0);
  return 0;
}
