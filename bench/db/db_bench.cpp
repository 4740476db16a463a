// History page and incident store on a database of 1,000,000 incidents spread over 1,000 users.
//
// The file is built here, in one bulk transaction, in a temporary folder (or the folder given as
// QUENLOW_DB_BENCH_DIR). After the Google Benchmark runs, the same history query is timed in the
// sqlite3 command-line tool on the same file, next to the plain-scan form of the user match, and
// the file size is printed.
//
//   build/<dir>/bench/db/db_bench [--rows=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/config.h"
#include "service/db.h"
#include "bench/db/history_rows.h"
#include "tests/fixtures/temp_dir.h"

namespace {

constexpr int kUsers = 1000;
constexpr std::int64_t kBaseTime = 1'700'000'000;
std::int64_t g_rows = 1'000'000;

std::filesystem::path g_dir;
std::filesystem::path g_file;
std::optional<db::Database> g_db;
std::optional<db::Database> g_few;

// Whether a history page came back full; a failed or short one stops the benchmark.
template <class Page>
bool full_page(benchmark::State& state, const Page& page) {
  if (page && page->size() == 20) return true;
  state.SkipWithError(page ? "short page" : page.error().chain().c_str());
  return false;
}

// The same history page of `user` again and again.
void read_pages(benchmark::State& state, db::Database& database, const std::string& user,
                std::int64_t low, std::int64_t high) {
  for (auto _ : state) {
    auto page = db::get_events_for_user(database, user, low, high, 20);
    if (!full_page(state, page)) break;
    benchmark::DoNotOptimize(page);
  }
}

// One history page: 20 rows, newest first, both bounds, for one user.
void BM_HistoryPage(benchmark::State& state) {
  int user = 42;
  for (auto _ : state) {
    const std::int64_t high = kBaseTime + g_rows - 1 - (user % 100);
    auto page = db::get_events_for_user(*g_db, fmt::format("USER{:03}", user), kBaseTime + 1, high, 20);
    if (!full_page(state, page)) break;
    benchmark::DoNotOptimize(page);
    user = (user + 37) % kUsers;
  }
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMicrosecond);

// The bounds far in the past: the page sits deep inside the ranges.
void BM_HistoryPageOldRange(benchmark::State& state) {
  read_pages(state, *g_db, "user043", kBaseTime + g_rows / 10, kBaseTime + g_rows / 5);
}
BENCHMARK(BM_HistoryPageOldRange)->Unit(benchmark::kMicrosecond);

// For comparison, the same page on a device with a handful of users (200,000 incidents over 4
// users). The service keeps the stored ids in memory, so the two differ by the filter over the
// ids and the first page, which reads them from the index.
void BM_HistoryPageFewUsers(benchmark::State& state) {
  constexpr std::int64_t rows = 200'000;
  if (!g_few) {
    auto opened = db::initialize(g_dir / "few" / "pellis.db",
                                 config::load_default_templates(g_dir / "Assets"),
                                 config::load_default_brand_profile(g_dir / "Assets"));
    if (!opened) {
      state.SkipWithError(opened.error().chain().c_str());
      return;
    }
    g_few.emplace(std::move(*opened));
    bench_rows::build_database(*g_few, rows, 4, kBaseTime);
  }
  read_pages(state, *g_few, "USER002", kBaseTime + 1, kBaseTime + rows - 1);
}
BENCHMARK(BM_HistoryPageFewUsers)->Unit(benchmark::kMicrosecond);

// One store of a new incident (existence check plus insert).
void BM_StoreNewIncident(benchmark::State& state) {
  static std::int64_t next = 0;
  db::EventDetails e;
  e.user_id = "CORP\\User007";
  e.device_id = "device-1";
  e.product_type = 1;
  e.event_type = 1;
  e.event_name = "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE";
  e.template_id = "tpl-1";
  e.action = 2;
  e.confidence = 3;
  e.parameters = {{"app_name", "Chrome"}, {"file_name", "report.pdf"}};
  e.product_context = {{"policy", "p-1"}};
  for (auto _ : state) {
    e.incident_id = fmt::format("bench-new-{}", next++);
    e.timestamp = kBaseTime + g_rows + next;
    auto stored = db::store_event_details(*g_db, e);
    if (!stored || !*stored) {
      state.SkipWithError("store failed");
      break;
    }
  }
}
BENCHMARK(BM_StoreNewIncident)->Unit(benchmark::kMicrosecond);

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

// Average "Run Time: real" of the timed statements in the tool's output, in microseconds.
double average_runtime_us(const std::string& output, int* count) {
  static const std::regex re(R"(Run Time: real ([0-9.]+))");
  double total = 0;
  *count = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it) {
    total += std::stod((*it)[1]);
    ++*count;
  }
  return *count ? total / *count * 1e6 : 0;
}

void compare_with_sqlite_tool() {
  const std::int64_t low = kBaseTime + 1;
  const std::int64_t high = kBaseTime + g_rows - 1;
  // The two steps in one statement, with the ids read from the index each time (the service reads
  // them once and keeps them): the distinct stored ids that match (one index seek each),
  // then the newest rows of the matched ids and of the experience-monitoring incidents.
  const std::string ours = fmt::format(
      "WITH RECURSIVE ids(id) AS (SELECT (SELECT min(user_id) FROM events) UNION ALL "
      "SELECT (SELECT user_id FROM events WHERE user_id > ids.id ORDER BY user_id LIMIT 1) FROM ids "
      "WHERE ids.id IS NOT NULL), "
      "matched(id) AS (SELECT id FROM ids WHERE id IS NOT NULL AND (lower(id) = 'user042' OR "
      "substr(lower(id), 1, 8) = 'user042@' OR substr(lower(id), -8) = '\\user042')) "
      "SELECT incident_id, timestamp FROM events WHERE rowid IN ("
      "SELECT rowid FROM (SELECT rowid FROM events WHERE product_type = 3 AND timestamp > {0} AND "
      "timestamp <= {1} ORDER BY timestamp DESC LIMIT 20) UNION ALL "
      "SELECT rowid FROM (SELECT rowid FROM events WHERE user_id IN (SELECT id FROM matched) AND "
      "timestamp > {0} AND timestamp <= {1} ORDER BY timestamp DESC LIMIT 20)) "
      "ORDER BY timestamp DESC LIMIT 20;",
      low, high);
  // The single-statement form with the match written on lower(user_id): no index serves it.
  const std::string scan = fmt::format(
      "SELECT incident_id, timestamp FROM events WHERE (product_type = 3 OR lower(user_id) = "
      "'user042' OR substr(lower(user_id), 1, 8) = 'user042@' OR substr(lower(user_id), -8) = "
      "'\\user042') AND ({0} = 0 OR timestamp > {0}) AND ({1} = 0 OR timestamp <= {1}) "
      "ORDER BY timestamp DESC LIMIT 20;",
      low, high);

  auto file = g_file.string();
  auto time_tool = [&](const std::string& sql, int times) {
    std::string text = ".output /dev/null\n.timer on\n";
    for (int i = 0; i < times; ++i) text += sql + "\n";
    const auto path = g_dir / "tool.sql";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return std::string();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return run("sqlite3 '" + file + "' < '" + path.string() + "' 2>&1");
  };
  int n = 0;
  const double ours_us = average_runtime_us(time_tool(ours, 50), &n);
  std::cout << fmt::format("sqlite3 tool, history page (two-step index form): {:.1f} us per query ({} runs)\n",
                           ours_us, n);
  const double scan_us = average_runtime_us(time_tool(scan, 3), &n);
  std::cout << fmt::format("sqlite3 tool, history page (lower(user_id) in one statement, full scan): "
                           "{:.1f} us per query ({} runs)\n",
                           scan_us, n);
  std::cout << "sqlite3 tool, query plan of the two-step form:\n"
            << run("sqlite3 '" + file + "' \"EXPLAIN QUERY PLAN " + ours + "\" 2>&1");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--rows=", 0) == 0) g_rows = std::stoll(arg.substr(7));
  }
  // Records at WARN and above only: the bench measures the statements, not the log.
  (void)logger::init(std::string(logger::CONSOLE_LOG_PATH), 1, 1 << 20, logger::Level::Warn);

  const char* dir_env = std::getenv("QUENLOW_DB_BENCH_DIR");
  const fixtures::TempDir dir("quenlow-db-bench",
                              dir_env ? std::filesystem::path(dir_env)
                                      : std::filesystem::temp_directory_path());
  g_dir = dir.path();
  g_file = g_dir / "Data" / "pellis.db";
  auto database = db::initialize(g_file, config::load_default_templates(g_dir / "Assets"),
                                 config::load_default_brand_profile(g_dir / "Assets"));
  if (!database) {
    std::cerr << database.error().chain() << "\n";
    return 1;
  }
  g_db.emplace(std::move(*database));

  const auto start = std::chrono::steady_clock::now();
  bench_rows::build_database(*g_db, g_rows, kUsers, kBaseTime);
  const double build_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << fmt::format("built {} incidents over {} users in {:.1f} s; database file {:.1f} MB\n",
                           g_rows, kUsers, build_s,
                           static_cast<double>(std::filesystem::file_size(g_file)) / 1e6);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  compare_with_sqlite_tool();

  const auto wal = g_file.string() + "-wal";
  std::cout << fmt::format("database file after the run: {:.1f} MB (+ WAL {:.1f} MB)\n",
                           static_cast<double>(std::filesystem::file_size(g_file)) / 1e6,
                           std::filesystem::exists(wal)
                               ? static_cast<double>(std::filesystem::file_size(wal)) / 1e6
                               : 0.0);
  db::close(std::move(*g_db));
  if (g_few) db::close(std::move(*g_few));
  g_few.reset();
  g_db.reset();
  return 0;
}
