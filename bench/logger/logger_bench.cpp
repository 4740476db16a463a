// Cost of a log call on the calling thread, and the memory the idle log keeps.
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Two benchmarks time a log call on the calling thread: an info record that passes the Debug level
// set by main, and a trace record below it. main reads the resident memory on both sides of
// logger::init, so the first benchmark can report the two values next to its timings.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters, so "VmRSS:    5120 kB" leaves "    5120 kB"; stol skips the
    // blanks and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string g_dir;
long g_rss_before_init = 0;
long g_rss_after_init = 0;

void BM_WriteLogPassingFilter(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) QLOG_INFO("Processed incident {} for user {}", ++i, "someone@example.com");
  // Flushing after the loop keeps it out of the time measured per call.
  logger::flush();
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.counters["rss_before_init_kb"] = static_cast<double>(g_rss_before_init);
  state.counters["rss_after_init_kb"] = static_cast<double>(g_rss_after_init);
}
BENCHMARK(BM_WriteLogPassingFilter)->Threads(1)->Threads(4);

void BM_WriteLogFilteredOut(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) QLOG_TRACE("Frame {} received", ++i);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_WriteLogFilteredOut);

}  // namespace

int main(int argc, char** argv) {
  const fixtures::TempDir dir("quenlow-bench");
  g_dir = dir.path().string();
  g_rss_before_init = rss_kb();
  if (!logger::init(g_dir + "/Logs/Quenlowd.log", 5, 20971520, logger::Level::Debug)) return 1;
  g_rss_after_init = rss_kb();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  logger::flush();
  return 0;
}
