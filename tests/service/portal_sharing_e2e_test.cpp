// The real Quenlowd binary sharing its one portal lane between a desktop connection's exemption
// requests, sent back to back, and its own configuration and assets fetch (after new credentials,
// or on a plug-in's notice): the fetch goes ahead of the desktop requests still waiting, no
// desktop request comes between its two steps, and every desktop request is still answered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pellis/config.pb.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/polling.h"
#include "tests/service/isolated_service.h"
#include "tests/service/sample_incidents.h"
#include "tests/service/session_credentials.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;
using fixtures::FakePortal;

constexpr auto LIMIT = 20s;

using fixtures::count_of;
using fixtures::until;

// Waits until the service's log holds `text` at least `times` times.
bool logged_times(const fixtures::IsolatedProcess& service, const std::string& text, std::size_t times) {
  return until([&] { return count_of(service.log_text(), text) >= times; }, LIMIT);
}


// What sets off the service's own fetch, how the test sees that the fetch is under way (its
// record comes after it has taken its turn ahead of desktop requests, before it waits for the
// portal), and how it sees the fetch end.
struct Trigger {
  std::string label;
  bool credentials;  // new credentials from the agent, else a plug-in's configuration notice
  std::string under_way;
  std::string done;
};

void fetch_goes_ahead_of_queued_exemption_requests(const Trigger& trigger) {
  SCOPED_TRACE(trigger.label);
  test_support::IsolatedService road(QUENLOWD_PATH);
  auto& service = road.process();
  FakePortal& portal = road.portal();
  ASSERT_TRUE(service.wait_for_log("Event IPC server listening (secured) at ", LIMIT)) << service.log_text();
  ASSERT_TRUE(road.agent().accept(LIMIT)) << service.log_text();
  auto desktop = DesktopClient::connect(road.ui_socket(), LIMIT);
  ASSERT_TRUE(desktop) << service.log_text();

  const std::string fetched = "Successfully fetched and stored PELLIS config after auth token update";
  vantor::PortalAuthInfo credentials = test_support::session_credentials(portal.base_url());
  ASSERT_TRUE(road.agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString()));
  ASSERT_TRUE(logged_times(service, fetched, 1)) << service.log_text();
  ASSERT_TRUE(road.plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT,
                                 test_support::high_cpu_incident("cpu-1").SerializeAsString(), LIMIT));
  ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, LIMIT)) << service.log_text();
  const std::size_t under_way = count_of(service.log_text(), trigger.under_way);
  const std::size_t done = count_of(service.log_text(), trigger.done);

  // The first exemption request stays at the portal until the fetch is under way. The
  // configuration call is slow: long enough for a desktop request to queue behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fixtures::ScriptedReply held;
  held.before_reply = [released] { released.wait_for(LIMIT); };
  portal.push_reply(FakePortal::EXEMPTION_REQUEST_PATH, held);
  portal.set_reply(FakePortal::CONFIG_PATH, {200, "", 1000ms});
  const std::size_t before = portal.requests().size();

  constexpr int kRequests = 4;
  ui::ExemptionRequest ask;
  ask.set_incident_id("cpu-1");
  ask.set_product_type(3);
  ask.set_justification("Rendering farm job");
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, ask));
  }
  ASSERT_TRUE(until([&] { return portal.requests().size() > before; })) << service.log_text();

  if (trigger.credentials) {
    credentials.set_access_token(credentials.access_token() + "-renewed");
    ASSERT_TRUE(road.agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO, credentials.SerializeAsString()));
  } else {
    ASSERT_TRUE(road.plugin_writes(vantor::IPC_MESSAGE_TYPE_CONFIG_UPDATE_NOTIFICATION,
                                   pellis::ConfigUpdateNotification{}.SerializeAsString(), LIMIT));
  }
  const bool started = logged_times(service, trigger.under_way, under_way + 1);
  release.set_value();
  ASSERT_TRUE(started) << service.log_text();

  for (int i = 0; i < kRequests; ++i) {
    auto answer = desktop->read_message<ui::ExemptionResponse>(vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, LIMIT);
    ASSERT_TRUE(answer) << "answer " << i << "\n" << service.log_text();
    EXPECT_TRUE(answer->success()) << answer->error_message();
  }
  ASSERT_TRUE(logged_times(service, trigger.done, done + 1)) << service.log_text();

  // The portal saw the request in flight, then both steps of the fetch, then the rest.
  std::vector<std::string> seen;
  const auto requests = portal.requests();
  for (std::size_t i = before; i < requests.size(); ++i) seen.push_back(requests[i].method + " " + requests[i].path);
  const std::string post = std::string("POST ") + FakePortal::EXEMPTION_REQUEST_PATH;
  const std::vector<std::string> expected = {post,
                                             std::string("GET ") + FakePortal::CONFIG_PATH,
                                             std::string("GET ") + FakePortal::ASSETS_PATH,
                                             post, post, post};
  EXPECT_EQ(seen, expected);
}

TEST(PortalSharing, FetchGoesAheadOfADesktopsQueuedExemptionRequests) {
  const std::vector<Trigger> triggers = {
      // The new client is built (its record) before it waits for the portal.
      {"new credentials", true, "HTTP client created for base_url",
       "Successfully fetched and stored PELLIS config after auth token update"},
      {"a plug-in's configuration notice", false, "Fetching pellis config",
       "Config update processed successfully"},
  };
  for (const Trigger& trigger : triggers) fetch_goes_ahead_of_queued_exemption_requests(trigger);
}

}  // namespace
