// What one history request costs the rest of the service when its rows are large: how long it
// holds the database lock, how long another user's plug-in notice takes to be stored and closed
// while a desktop program repeats the request, and how much memory the service takes and keeps.
//
// The user-interface and event plug-in servers run in this process on their real sockets (in a
// private mount namespace: needs root), on a database filled for one scenario:
//   oversized     70 notices of the session's user with 4 MiB justifications (no history answer
//                 can carry one) above 30 ordinary ones
//   amplified     70 small notices whose template repeats a parameter into a title of 4.2 MB
//                 above 30 ordinary ones
//   templateless  2,000 notices without a template, 200 KB of parameters each, above 30 ordinary
//   group         250 notices with 4,000,000-byte justifications sharing one second
//   paramgroup    250 notices sharing one second, each with 4 MB of parameters that its texts
//                 do not show
// The desktop client asks for the first page `--requests` times in a row. Meanwhile a plug-in
// delivers a notice of another user every 200 ms (time from connect until the service has stored
// it and closed the connection), and a probe takes the database lock every 2 ms (its wait is
// what any other database work waits). After each answer: resident memory and the allocator's
// figures (in use, free but kept). At the end the allocator is asked to give back what it keeps
// (malloc_trim): what is still resident then is in use, not kept.
//
//   build/<dir>/bench/service/history_hold_bench --scenario=NAME [--requests=5]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "bench/db/history_rows.h"
#include "bench/process_figures.h"
#include "logger/logger.h"
#include "pellis/incident.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "pellis/template.pb.h"
#include "service/config.h"
#include "service/event_handler.h"
#include "service/notification_app.h"
#include "service/ui_client.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/isolated_root.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"
#include "ui.pb.h"

namespace {

namespace asio = boost::asio;
namespace vantor = pellis::vantor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "jdoe";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Row {
  std::string id;
  std::int64_t timestamp = 0;
  std::string template_id = "tpl-1";
  std::string event_name = "DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE";
  std::string parameters = R"({"file_name":"report.pdf"})";
  std::string justification;
};

// Writes rows of jdoe in one transaction, straight into the table.
void insert_rows(db::Database& database, const std::vector<Row>& rows) {
  auto bind = [&rows](db::sqlite::Statement& stmt, std::int64_t i) {
    const Row& row = rows[static_cast<std::size_t>(i)];
    stmt.bind(1, row.id)
        .bind(2, row.event_name)
        .bind(3, row.template_id)
        .bind(4, row.timestamp)
        .bind(5, row.parameters)
        .bind(6, row.justification);
  };
  bench_rows::insert_in_bulk(
      database,
      "INSERT INTO events (incident_id, user_id, device_id, product_type, event_type, event_name, "
      "template_id, timestamp, action, confidence, parameters, product_context, exemption_status, "
      "exemption_justification, exemption_expiry_timestamp) VALUES (?1, 'jdoe', 'device-1', 1, "
      "1, ?2, ?3, ?4, 2, 3, ?5, '{\"policy\":\"p-1\"}', 0, ?6, NULL)",
      static_cast<std::int64_t>(rows.size()), bind);
}

void store_template(db::Database& database, const std::string& id, const std::string& title) {
  pellis::EventConfig config;
  config.mutable_message_content()->set_title(title);
  config.mutable_message_content()->set_body("A file was blocked.");
  auto connection = database.connection();
  if (!connection) throw std::runtime_error(connection.error().chain());
  auto stmt = (*connection)->prepare(
      "INSERT INTO event_templates (template_id, brand_profile_id, product_type, event_type, "
      "enabled, event_config_data, version) VALUES (?2, 'bp', 1, "
      "'DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE', 1, ?1, 1)");
  if (!stmt) throw std::runtime_error(stmt.error().chain());
  stmt->bind_blob(1, config.SerializeAsString());
  stmt->bind(2, id);
  if (auto done = stmt->execute(); !done) throw std::runtime_error(done.error().chain());
}

std::vector<Row> ordinary(int count, std::int64_t first_time) {
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    Row row;
    row.id = fmt::format("s-{}", i);
    row.timestamp = first_time + i;
    rows.push_back(std::move(row));
  }
  return rows;
}

// A JSON object of parameters of about `bytes` bytes that the template does not show.
std::string large_parameters(std::size_t bytes) {
  return fmt::format(R"({{"file_name":"report.pdf","detail":"{}"}})", std::string(bytes, 'p'));
}

bool fill(db::Database& database, const std::string& scenario) {
  store_template(database, "tpl-1", "Blocked {file_name}");
  std::string repeated;
  for (int i = 0; i < 1000; ++i) repeated += "{file_name}";
  store_template(database, "tpl-large", repeated);
  std::vector<Row> rows = ordinary(30, 1000);
  if (scenario == "amplified") {
    // Small rows whose template repeats a 4.2 KB parameter a thousand times: entries of 4.2 MB.
    for (int i = 0; i < 70; ++i) {
      Row row;
      row.id = fmt::format("amplified-{}", i);
      row.timestamp = 5000 + i;
      row.template_id = "tpl-large";
      row.parameters = fmt::format(R"({{"file_name":"{}"}})", std::string(4200, 'f'));
      rows.push_back(std::move(row));
    }
  } else if (scenario == "oversized") {
    for (int i = 0; i < 70; ++i) {
      Row row;
      row.id = fmt::format("huge-{}", i);
      row.timestamp = 5000 + i;
      row.justification = std::string(4 << 20, 'j');
      rows.push_back(std::move(row));
    }
  } else if (scenario == "templateless") {
    for (int i = 0; i < 2000; ++i) {
      Row row;
      row.id = fmt::format("orphan-{}", i);
      row.timestamp = 10000 + i;
      row.template_id = "gone";
      row.event_name = "NO_SUCH_EVENT";
      row.parameters = large_parameters(200'000);
      rows.push_back(std::move(row));
    }
  } else if (scenario == "group" || scenario == "paramgroup") {
    for (int i = 0; i < 250; ++i) {
      Row row;
      row.id = fmt::format("same-{}", i);
      row.timestamp = 5000;
      if (scenario == "group") {
        row.justification = std::string(4'000'000, 'j');
      } else {
        row.parameters = large_parameters(4'000'000);
      }
      rows.push_back(std::move(row));
    }
  } else {
    return false;
  }
  insert_rows(database, rows);
  return true;
}

pellis::Incident other_users_incident(int n) {
  pellis::Incident i;
  i.set_id(fmt::format("other-{}", n));
  i.set_user_id("asmith");
  i.set_device_id("mac-1");
  i.set_template_id("tpl-1");
  i.set_product_type(pellis::PRODUCT_TYPE_DLP_ENDPOINT);
  i.set_action(pellis::ACTION_BLOCK);
  i.set_dlp_event_type(pellis::dlp::DLP_EVENT_TYPE_NETWORK_SENSITIVE_FILE);
  i.mutable_timestamp()->set_seconds(1767225600 + n);
  (*i.mutable_parameters())["file_name"] = "plan.xlsx";
  return i;
}

struct Memory {
  long rss_kb = 0;
  std::size_t in_use = 0;   // allocated and not freed (small blocks and mmapped ones)
  std::size_t kept = 0;     // freed but kept by the allocator
};

Memory memory_now() {
  const struct mallinfo2 info = mallinfo2();
  return {bench_figures::status_kb(::getpid(), "VmRSS:"), info.uordblks + info.hblkhd,
          info.fordblks};
}

std::string mb(std::size_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e6); }

void print_memory(const std::string& label, const Memory& m) {
  std::cout << fmt::format("  {:<22} rss {:>8.1f} MB   heap in use {:>8} MB   freed but kept {:>8} MB\n",
                           label, static_cast<double>(m.rss_kb) / 1e3, mb(m.in_use), mb(m.kept));
}

struct Sample {
  std::mutex mutex;
  std::vector<double> values;
  void add(double v) {
    std::lock_guard lock(mutex);
    values.push_back(v);
  }
  std::string summary() {
    std::lock_guard lock(mutex);
    if (values.empty()) return "none";
    return fmt::format("n {} p50 {:.1f} p99 {:.1f} max {:.1f} ms", values.size(),
                       bench_figures::percentile(values, 0.5), bench_figures::percentile(values, 0.99),
                       *std::max_element(values.begin(), values.end()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  int requests = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--scenario=", 0) == 0) scenario = arg.substr(11);
    else if (arg.rfind("--requests=", 0) == 0) requests = std::stoi(arg.substr(11));
  }
  fixtures::enter_isolated_root({});
  const fixtures::TempDir dir("quenlow-history-hold");
  if (!logger::init((dir.path() / "Quenlowd.log").string(), 2, 64 << 20, logger::Level::Info)) {
    return 1;
  }
  std::filesystem::create_directories(dir.path() / "Assets");
  auto opened = db::initialize(dir.path() / "Data" / "pellis.db",
                               config::load_default_templates(dir.path() / "Assets"),
                               config::load_default_brand_profile(dir.path() / "Assets"));
  if (!opened) {
    std::cerr << opened.error().chain() << "\n";
    return 1;
  }
  const auto filling = Clock::now();
  if (!fill(*opened, scenario)) {
    std::cerr << "usage: history_hold_bench "
                 "--scenario=oversized|amplified|templateless|group|paramgroup "
                 "[--requests=N]\n";
    return 2;
  }
  std::cout << fmt::format("scenario {}: database filled in {:.1f} s\n", scenario,
                           ms_since(filling) / 1e3);
  malloc_trim(0);  // the filling's own memory is not the service's

  test_support::TestRuntime rt(4, 4);
  auto database = std::make_shared<svc::AsyncLock<db::Database>>(rt.executor(), std::move(*opened));
  auto app = std::make_shared<notification_app::NotificationApp>(rt.executor(), database, nullptr);
  rt.run([](notification_app::NotificationAppRef a) -> asio::awaitable<void> {
    auto g = co_await a->session_users.lock();
    (*g)[0] = kUser;
  }(app));
  svc::ShutdownSender shutdown(rt.executor());
  std::vector<svc::TaskHandle> servers;
  servers.push_back(svc::spawn_task(rt.executor(), ui_client::run_server(app, shutdown.subscribe()),
                                    "user-interface server", {}));
  servers.push_back(svc::spawn_task(rt.executor(),
                                    event_handler::run_server(app, shutdown.subscribe()),
                                    "event plug-in server", {}));
  auto client = fixtures::DesktopClient::connect(paths::ipc_socket_path(paths::UI_ENDPOINT_ID), 10s);
  if (!client || !client->read(10s)) {
    std::cerr << "no connection to the server\n";
    return 1;
  }
  const std::string event_socket = paths::ipc_socket_path(ipc_client::EVENT_ENDPOINT_ID);

  Sample lock_waits;
  Sample notices;
  std::atomic<bool> stop{false};
  std::atomic<int> failed_notices{0};
  std::thread probe([&] {
    while (!stop) {
      const auto start = Clock::now();
      rt.run([](notification_app::DatabaseRef db) -> asio::awaitable<void> {
        auto guard = co_await db->lock();
      }(database));
      lock_waits.add(ms_since(start));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread plugin([&] {
    for (int n = 0; !stop; ++n) {
      const auto start = Clock::now();
      auto connection = fixtures::DesktopClient::connect(event_socket, 10s);
      if (!connection ||
          !connection->send_message(vantor::IPC_MESSAGE_TYPE_INCIDENT, other_users_incident(n)) ||
          connection->wait_end(60s) != fixtures::DesktopClient::End::ReadAll) {
        ++failed_notices;
      } else {
        notices.add(ms_since(start));
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  std::this_thread::sleep_for(1s);
  std::cout << fmt::format("  idle: notice {}; lock wait {}\n", notices.summary(),
                           lock_waits.summary());
  {
    std::lock_guard a(notices.mutex);
    std::lock_guard b(lock_waits.mutex);
    notices.values.clear();
    lock_waits.values.clear();
  }

  print_memory("before", memory_now());
  std::vector<double> rounds;
  for (int r = 1; r <= requests; ++r) {
    ui::GetEventsRequest request;
    const auto start = Clock::now();
    client->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, request);
    auto answer = client->read_message<ui::GetEventsResponse>(
        vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, 600s);
    const double took = ms_since(start);
    rounds.push_back(took);
    if (!answer) {
      std::cerr << "no answer\n";
      break;
    }
    std::cout << fmt::format("  request {}: {:.0f} ms, {} entries, has_more {}\n", r, took,
                             answer->events_size(), answer->has_more());
    print_memory(fmt::format("after request {}", r), memory_now());
  }
  std::this_thread::sleep_for(500ms);  // a notice under way finishes
  stop = true;
  probe.join();
  plugin.join();
  std::cout << fmt::format("  while paging: notice stored and closed {} ({} failed)\n",
                           notices.summary(), failed_notices.load());
  std::cout << fmt::format("  while paging: database lock wait {}\n", lock_waits.summary());
  std::cout << fmt::format("  request round trip: p50 {:.0f} max {:.0f} ms\n",
                           bench_figures::percentile(rounds, 0.5),
                           *std::max_element(rounds.begin(), rounds.end()));
  malloc_trim(0);
  print_memory("after malloc_trim", memory_now());

  client.reset();
  shutdown.send();
  for (auto& server : servers) rt.run(server.join());
  const auto deadline = Clock::now() + 10s;
  while (ui_client::live_connections().value() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  app.reset();
  database.reset();
  return 0;
}
