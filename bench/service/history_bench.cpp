// One history page over the real user-interface socket (request frame in, answer frame out) on a
// database of 1,000,000 incidents, against the same page read straight from the storage layer
// in the same run. The server runs in this process on its own socket path, in a private mount
// namespace (needs root), with the service's log in a file at debug level, as the service runs
// (argument 1), and at info level (argument 2).
//
// Target: the socket and the request handling add less than 100 µs to the page.
//
//   build/<dir>/bench/service/history_bench [--rows=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "bench/db/history_rows.h"
#include "logger/logger.h"
#include "service/config.h"
#include "service/incident.h"
#include "service/notification_app.h"
#include "service/ui_client.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/isolated_root.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"
#include "ui.pb.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kUsers = 1000;
constexpr std::int64_t kBaseTime = 1'700'000'000;
std::int64_t g_rows = 1'000'000;
// The session's user; stored as "CORP\User042" (the history's suffix match).
constexpr const char* kUser = "user042";

test_support::TestRuntime* g_rt = nullptr;
notification_app::DatabaseRef g_database;
std::optional<fixtures::DesktopClient> g_client;

// The page bounds of one iteration: pages move through the newest part of the history.
std::pair<std::int64_t, std::int64_t> bounds(int i) {
  const std::int64_t high = kBaseTime + g_rows - 1 - (i % 100) * 50;
  return {kBaseTime + 1, high};
}

// The log level of a run: its argument, 1 (debug, as the service runs: every received frame is
// rendered into the log) or 2 (info).
struct LogLevelOfRun {
  explicit LogLevelOfRun(const benchmark::State& state) {
    logger::reload_level(static_cast<logger::Level>(state.range(0)));
  }
  ~LogLevelOfRun() { logger::reload_level(logger::Level::Debug); }
};

// The same pages straight from the storage layer: `read(low, high)` returns the page.
template <class Read>
void read_pages(benchmark::State& state, Read read) {
  LogLevelOfRun level(state);
  int i = 0;
  for (auto _ : state) {
    auto [low, high] = bounds(i++);
    auto page = read(low, high);
    if (!page || page->size() != 20) {
      state.SkipWithError("short page");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}

// Rows only.
void BM_PageFromStorage(benchmark::State& state) {
  read_pages(state, [](std::int64_t low, std::int64_t high) {
    return db::get_events_for_user(g_database->unsafe_value(), kUser, low, high, 20);
  });
}
BENCHMARK(BM_PageFromStorage)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Rows with their templates resolved into history entries, as the request handler builds them.
void BM_EntriesFromStorage(benchmark::State& state) {
  read_pages(state, [](std::int64_t low, std::int64_t high) {
    auto page = incident::fetch_event_display_infos(g_database->unsafe_value(), kUser,
                                                    pellis::LOCALE_EN_US, low, high, 20);
    return page ? base::Result<std::vector<ui::EventDisplayInfo>>(std::move(page->entries))
                : base::Result<std::vector<ui::EventDisplayInfo>>(std::move(page).error());
  });
}
BENCHMARK(BM_EntriesFromStorage)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// CPU time of the whole process (every thread) in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The whole road: request frame written, answer frame read and decoded. Wall time includes
// every hand-over between threads; "cpu_all_threads" adds the server's threads to the client's
// CPU time, which is the figure to hold against the storage runs' CPU time on a busy machine.
void BM_PageOverSocket(benchmark::State& state) {
  LogLevelOfRun level(state);
  int i = 0;
  const double cpu_start = process_cpu_us();
  for (auto _ : state) {
    auto [low, high] = bounds(i++);
    ui::GetEventsRequest request;
    request.set_min_timestamp(low);
    request.set_max_timestamp(high);
    g_client->send_message(pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, request);
    auto answer = g_client->read_message<ui::GetEventsResponse>(
        pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, 10s);
    if (!answer || answer->events_size() != 20) {
      state.SkipWithError("no full page");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["cpu_all_threads_us"] =
      (process_cpu_us() - cpu_start) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_PageOverSocket)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--rows=", 0) == 0) g_rows = std::stoll(arg.substr(7));
  }
  fixtures::enter_isolated_root({});
  const fixtures::TempDir dir("quenlow-history-bench");
  if (!logger::init((dir.path() / "Quenlowd.log").string(), 2, 64 << 20, logger::Level::Debug)) {
    return 1;
  }
  auto opened = db::initialize(dir.path() / "Data" / "pellis.db", config::load_default_templates(dir.path() / "Assets"),
                               config::load_default_brand_profile(dir.path() / "Assets"));
  if (!opened) {
    std::cerr << opened.error().chain() << "\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  bench_rows::build_database(*opened, g_rows, kUsers, kBaseTime);
  std::cout << fmt::format("built {} incidents over {} users in {:.1f} s\n", g_rows, kUsers,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                               .count());

  test_support::TestRuntime rt(4, 4);
  g_rt = &rt;
  g_database = std::make_shared<svc::AsyncLock<db::Database>>(rt.executor(), std::move(*opened));
  auto app = std::make_shared<notification_app::NotificationApp>(rt.executor(), g_database, nullptr);
  rt.run([](notification_app::NotificationAppRef a) -> asio::awaitable<void> {
    auto g = co_await a->session_users.lock();
    (*g)[0] = kUser;
  }(app));
  svc::ShutdownSender shutdown(rt.executor());
  svc::TaskHandle server = svc::spawn_task(rt.executor(), ui_client::run_server(app, shutdown.subscribe()),
                                           "user-interface server", {});
  g_client = fixtures::DesktopClient::connect(paths::ipc_socket_path(paths::UI_ENDPOINT_ID), 10s);
  if (!g_client || !g_client->read(10s)) {
    std::cerr << "no connection to the server\n";
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_client.reset();
  shutdown.send();
  rt.run(server.join());
  // The connection task holds the shared state, and with it the database lock, whose channel
  // lives on the runtime's executor: let the task end and drop the last reference while the
  // runtime still exists (a lock destroyed after its runtime crashes at exit).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ui_client::live_connections().value() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  app.reset();
  g_database.reset();
  return 0;
}
