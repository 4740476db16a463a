// What the desktop program's user and the portal can make the real Quenlowd write to its log, in
// its daemon mode (no --debug): no record holds more than a slice of any value they send, and
// the records one user's requests make it write are bounded per interval (the rest counted and
// summed up), so a record written before their flood is still in the log after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ipc_client.h"
#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/isolated_service.h"
#include "tests/service/sample_incidents.h"
#include "tests/service/session_credentials.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;

constexpr auto LIMIT = 60s;
// What one user's desktop connections may make the service write per interval.
constexpr auto RECORD_INTERVAL = 60s;
constexpr std::uintmax_t RECORD_BUDGET = 512 * 1024;
// The incident whose storage record is written before the flood and must outlive it.
constexpr const char* MARKER = "Successfully stored incident marker-incident for user";

// The service in its daemon mode, with the agent's credentials sent, a desktop program connected
// and the marker's record written.
class Flooded : public test_support::IsolatedService {
 public:
  Flooded() : IsolatedService(QUENLOWD_PATH, {.args = {}}) {}

  // Every log file of the service, oldest first.
  [[nodiscard]] std::vector<std::filesystem::path> log_files() const {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path current = process().log_path();
    for (int i = 5; i >= 1; --i) {
      std::filesystem::path older = current;
      older += "." + std::to_string(i);
      if (std::filesystem::exists(older)) files.push_back(older);
    }
    files.push_back(current);
    return files;
  }
  [[nodiscard]] std::uintmax_t log_bytes() const {
    std::uintmax_t bytes = 0;
    for (const auto& file : log_files()) bytes += std::filesystem::file_size(file);
    return bytes;
  }
  [[nodiscard]] std::string all_logs() const {
    std::string text;
    for (const auto& file : log_files()) text += fixtures::read_file(file);
    return text;
  }

  // Up to the marker's record; the desktop program is left connected, after its first frames.
  void start(const std::string& portal_url) {
    ASSERT_TRUE(process().wait_for_log("Event IPC server listening (secured) at ", LIMIT))
        << process().log_text();
    ASSERT_TRUE(agent().accept(LIMIT));
    auto client = DesktopClient::connect(ui_socket(), LIMIT);
    ASSERT_TRUE(client);
    desktop.emplace(std::move(*client));
    ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO, LIMIT));
    ASSERT_TRUE(agent().send(vantor::IPC_MESSAGE_TYPE_PORTAL_AUTH_INFO,
                             test_support::session_credentials(portal_url).SerializeAsString()));
    ASSERT_TRUE(process().wait_for_log("Triggering config fetch with new auth token", LIMIT));
    const pellis::Incident marker = test_support::high_cpu_incident("marker-incident");
    ASSERT_TRUE(plugin_writes(vantor::IPC_MESSAGE_TYPE_INCIDENT, marker.SerializeAsString(), LIMIT));
    ASSERT_TRUE(process().wait_for_log(MARKER, LIMIT));
  }

  // Once the answer to a history request is back, every request sent before it was handled.
  void wait_handled() {
    ASSERT_TRUE(desktop->send_message(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST,
                                      ui::GetEventsRequest{}));
    ASSERT_TRUE(desktop->read_type(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT));
  }

  // The marker still in the log, the log grown by at most `bound` bytes, no line longer than a
  // few values.
  void expect_log_kept(std::uintmax_t before, std::uintmax_t bound) const {
    const std::string logs = all_logs();
    EXPECT_NE(logs.find(MARKER), std::string::npos) << "the marker's record is gone";
    EXPECT_LE(log_bytes() - before, bound);
    std::size_t longest = 0;
    for (const auto& line : fixtures::split_lines(logs)) longest = std::max(longest, line.size());
    EXPECT_LE(longest, 64u * 1024) << "a record holds a value whole";
  }

  std::optional<DesktopClient> desktop;
};

std::string set_locale_payload(std::size_t tag_bytes) {
  ui::SetLocaleRequest request;
  request.set_locale(std::string(tag_bytes, '\x01'));
  return request.SerializeAsString();
}

// Locale tags of 4 MiB of control characters, each written out as four bytes; then a hundred
// thousand small ones, pipelined (about 250 MB of records if all were written, twice what the
// log files hold): the records of the first few are written (each value cut), the rest are counted, and
// the sum is written when the service stops.
TEST(LogBoundsEndToEnd, TheDesktopUsersRequestsDoNotEraseTheLog) {
  Flooded service;
  ASSERT_NO_FATAL_FAILURE(service.start(service.portal().base_url()));
  const std::uintmax_t before = service.log_bytes();
  const auto started = std::chrono::steady_clock::now();

  const std::string large = set_locale_payload(ipc_client::MAX_PAYLOAD_SIZE - 8);
  ASSERT_LE(large.size(), ipc_client::MAX_PAYLOAD_SIZE);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(service.desktop->send(vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, large));
  }
  ASSERT_NO_FATAL_FAILURE(service.wait_handled());
  ASSERT_NO_FATAL_FAILURE(service.expect_log_kept(before, 1024 * 1024));

  const std::string small = set_locale_payload(200);
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    burst += std::string("\xd1\x00\x00\x00", 4);  // a frame's length, filled in below
    burst[burst.size() - 4] = static_cast<char>(small.size() + 1);
    burst += static_cast<char>(vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);
    burst += small;
  }
  for (int round = 0; round < 100; ++round) ASSERT_TRUE(service.desktop->send_raw(burst));
  ASSERT_NO_FATAL_FAILURE(service.wait_handled());
  // A budget for each interval the flood touched (a slow build spans several), and room for the
  // service's own records and the sums.
  const auto intervals = static_cast<std::uintmax_t>(
      (std::chrono::steady_clock::now() - started) / RECORD_INTERVAL + 2);
  ASSERT_NO_FATAL_FAILURE(service.expect_log_kept(before, intervals * RECORD_BUDGET + 128 * 1024));

  service.process().send_signal(SIGINT);
  ASSERT_TRUE(service.process().wait(LIMIT));
  EXPECT_NE(service.all_logs().find("records of the UI connections of uid 0 in the last 60 s"),
            std::string::npos)
      << "the records left out are not summed up";
}

// The portal's error replies of 8 MiB of control characters, to the configuration fetch after
// new credentials and to an exemption request: every record that shows the reply's text shows
// a slice of it.
TEST(LogBoundsEndToEnd, ThePortalsErrorRepliesDoNotEraseTheLog) {
  Flooded service;
  const std::string body(8 * 1024 * 1024 - 1, '\x02');
  service.portal().set_reply("/pellis/api/v2/config", {.status = 500, .body = body});
  service.portal().set_reply("/pellis/api/v2/exemption-request", {.status = 500, .body = body});
  ASSERT_NO_FATAL_FAILURE(service.start(service.portal().base_url()));
  ASSERT_TRUE(service.process().wait_for_log("Failed to fetch config after auth token update: ",
                                             LIMIT));
  std::uintmax_t before = service.log_bytes();

  ui::ExemptionRequest request;
  request.set_incident_id("marker-incident");
  request.set_product_type(3);
  request.set_justification("needed");
  ASSERT_TRUE(service.desktop->send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, request));
  auto answer = service.desktop->read_message<ui::ExemptionResponse>(
      vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, LIMIT);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success());
  ASSERT_TRUE(service.process().wait_for_log("Failed to create exemption request for incident ",
                                             LIMIT));
  ASSERT_NO_FATAL_FAILURE(service.expect_log_kept(before, 256 * 1024));
  EXPECT_LE(before, 2u * 1024 * 1024) << "the failed configuration fetch wrote its reply whole";
}

}  // namespace
