// Start-up time of the real Quenlowd to "Background tasks started" and its resident memory when
// idle. Each run is isolated in a private mount namespace with a fresh product folder (first
// start: the database is created), like the end-to-end tests.
//
// Targets: start-up under 100 ms, idle resident memory under 20 MB.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of the day of a log line's time ("YYYY-MM-DD HH:MM:SS.mmm ..."), -1 if none.
double line_time_ms(const std::string& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) {
    return -1;
  }
  return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms;
}

// From the log's first record (written right after the log opens) to "Background tasks started".
double in_process_startup_ms(const std::string& log) {
  auto end = log.find("Background tasks started");
  if (end == std::string::npos) return -1;
  auto line_start = log.rfind('\n', end);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  return line_time_ms(log.substr(line_start)) - line_time_ms(log);
}

// An isolated run with an empty product folder in `dir` (first start).
fixtures::IsolatedRun fresh_run(const fixtures::TempDir& dir) {
  std::filesystem::create_directories(dir / "library");
  return {dir / "library", std::nullopt, std::nullopt, dir.path()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> startup_ms;
  std::vector<double> idle_mb;
  std::vector<double> in_process_ms;
  std::vector<double> baseline_ms;  // the namespace set-up alone: an isolated run of /bin/true
  for (int i = 0; i < runs; ++i) {
    fixtures::TempDir dir("quenlow-bench-baseline");
    auto run = fresh_run(dir);
    auto start = Clock::now();
    fixtures::IsolatedProcess p(run, "/bin/true", {});
    p.wait(std::chrono::seconds(10));
    baseline_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (int i = 0; i < runs; ++i) {
    fixtures::TempDir dir("quenlow-bench");
    auto run = fresh_run(dir);
    auto start = Clock::now();
    fixtures::IsolatedProcess p(run, QUENLOWD_PATH, {});
    bool started = false;
    while (Clock::now() - start < std::chrono::seconds(10)) {
      if (p.log_text().find("Background tasks started") != std::string::npos) {
        started = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!started) {
      std::fprintf(stderr, "run %d: the service did not start\n", i);
      return 1;
    }
    startup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    in_process_ms.push_back(in_process_startup_ms(p.log_text()));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // idle
    idle_mb.push_back(static_cast<double>(bench_figures::status_kb(p.pid(), "VmRSS:")) / 1024.0);
    p.send_signal(SIGINT);
    p.wait(std::chrono::seconds(10));
  }
  std::printf("runs: %d\n", runs);
  std::printf("start-up to \"Background tasks started\" (ms, incl. namespace set-up and log polling):"
              " median %.1f, p90 %.1f, max %.1f  [target < 100]\n",
              bench_figures::percentile(startup_ms, 0.5), bench_figures::percentile(startup_ms, 0.9),
              *std::max_element(startup_ms.begin(), startup_ms.end()));
  std::printf("namespace set-up alone (isolated /bin/true, ms): median %.1f\n",
              bench_figures::percentile(baseline_ms, 0.5));
  std::printf("start-up without the namespace set-up (ms): median %.1f  [target < 100]\n",
              bench_figures::percentile(startup_ms, 0.5) - bench_figures::percentile(baseline_ms, 0.5));
  std::printf("start-up inside the process (log's first record to \"Background tasks started\", ms):"
              " median %.1f, max %.1f\n",
              bench_figures::percentile(in_process_ms, 0.5),
              *std::max_element(in_process_ms.begin(), in_process_ms.end()));
  std::printf("idle resident memory (MB): median %.1f, max %.1f  [target < 20]\n",
              bench_figures::percentile(idle_mb, 0.5), *std::max_element(idle_mb.begin(), idle_mb.end()));
  return 0;
}
