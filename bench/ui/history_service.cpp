// The real Quenlowd with a database of N stored incidents (1,000,000 by default), for the History
// paging benchmark (history_pages.mjs): fills the database in bulk, starts the service in an
// isolated root with a fake agent (whose credentials log the console session's user in) and a
// fake portal, and connects to its user-interface socket as the desktop program does. Then it
// answers list requests for the page: one line "{min} {max}" on stdin is sent as the history
// request; the answer goes to stdout as one line of JSON, {"service_ms": round trip over the
// socket, "reply": the answer as the page's "events-response" payload}. "ready" is written once
// the service answers; the run ends with stdin. Needs root.
//   build/<dir>/bench/ui/history_service [rows]
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/db/history_rows.h"
#include "pellis/vantor/auth.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "service/config.h"
#include "service/db.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/jwt_token.h"
#include "ui.pb.h"
#include "ui/backend/page_events.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
using Clock = std::chrono::steady_clock;

constexpr auto LIMIT = 60s;

int fail(const std::string& what, const fixtures::IsolatedProcess* service = nullptr) {
  std::cerr << what << "\n";
  if (service != nullptr) std::cerr << service->log_text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  fixtures::TempDir dir("qhist");  // short: the socket paths below it must fit a socket address
  const std::filesystem::path library = dir / "library";
  const std::filesystem::path product = fixtures::product_dir(library);
  std::filesystem::create_directories(product / "Data");
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "pki");

  // One user's incidents (stored in the forms the history's match accepts), newest a second
  // ago, one a second: the page's "Last 30 days" covers 2,592,000 of them.
  {
    auto opened = db::initialize(product / "Data" / "pellis.db", config::load_default_templates(product / "Assets"),
                                 config::load_default_brand_profile(product / "Assets"));
    if (!opened) return fail(opened.error().chain());
    const auto start = Clock::now();
    bench_rows::build_database(*opened, rows, 1, std::time(nullptr) - rows);
    std::cerr << fmt::format("built {} incidents in {:.1f} s\n", rows,
                             std::chrono::duration<double>(Clock::now() - start).count());
  }

  const fixtures::TestPki pki = fixtures::make_test_pki(dir / "pki");
  fixtures::FakePortal portal(pki);
  fixtures::write_file(dir / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
  fixtures::FakeAgent agent(fixtures::agent_socket_path(library));
  fixtures::IsolatedRun run{library, dir / "hosts", pki.ca_bundle, dir / "out"};
  // At info level, as an installed service runs.
  fixtures::IsolatedProcess service(run, QUENLOWD_PATH, {});
  if (!service.wait_for_log("UI IPC server listening for connections at", LIMIT)) {
    return fail("the service did not start its user-interface server", &service);
  }
  if (!agent.accept(LIMIT)) return fail("the service did not connect to the agent", &service);
  auto desktop = fixtures::DesktopClient::connect(fixtures::ui_socket_path(library), LIMIT);
  if (!desktop) return fail("no user-interface connection", &service);

  vantor::PortalAuthInfo credentials;
  credentials.set_user_id(bench_rows::stored_user(0));
  credentials.set_access_token(test_support::jwt_with_claims(
      "{\"exp\":" + std::to_string(std::time(nullptr) + 7200) + "}"));
  credentials.set_pellis_portal(portal.base_url());
  credentials.set_features(0);
  credentials.set_agent_identity_token("identity-token");
  credentials.set_session_id(0);
  if (!agent.send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString())) {
    return fail("the credentials were not sent", &service);
  }
  if (!service.wait_for_log("Auth token and user_id updated successfully (session 0)", LIMIT)) {
    return fail("the service did not take the credentials", &service);
  }

  // One page: the round trip over the socket, and the page's payload.
  auto page = [&](std::int64_t min, std::int64_t max, double* ms) -> std::optional<ui::GetEventsResponse> {
    ui::GetEventsRequest request;
    request.set_min_timestamp(min);
    request.set_max_timestamp(max);
    const auto start = Clock::now();
    if (!desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, request)) return std::nullopt;
    auto answer = desktop->read_message<ui::GetEventsResponse>(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT);
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer;
  };
  double ms = 0;
  auto first = page(0, 0, &ms);
  if (!first || !first->success() || first->events_size() != 20) {
    return fail("the service answered no full page", &service);
  }
  std::cout << "ready" << std::endl;

  std::int64_t min = 0;
  std::int64_t max = 0;
  while (std::cin >> min >> max) {
    auto answer = page(min, max, &ms);
    if (!answer) return fail("no answer to a history request", &service);
    nlohmann::ordered_json line;
    line["service_ms"] = ms;
    line["reply"] = page_events::payload(*answer);
    std::cout << line.dump() << std::endl;
  }
  service.send_signal(SIGINT);
  (void)service.wait(LIMIT);
  return 0;
}
