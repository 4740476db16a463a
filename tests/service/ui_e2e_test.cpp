// The real Quenlowd binary, isolated, and desktop clients on its user-interface socket: the first
// frame, the single connection, reconnects, bad frames, a client that never reads, and a peer of
// another account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pellis/vantor/ipc_msgs.pb.h"
#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "ui.pb.h"

namespace {

using namespace std::chrono_literals;
namespace vantor = pellis::vantor;
using fixtures::DesktopClient;

constexpr auto LIMIT = 20s;

class ServiceRun {
 public:
  ServiceRun() : dir_("quenlow-ui-e2e") {
    // Searchable by every account, so that a client of another uid reaches the socket.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_.path() / "library");
    std::filesystem::permissions(dir_.path() / "library", std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_.path() / "out");
    fixtures::IsolatedRun run{dir_.path() / "library", std::nullopt, std::nullopt,
                              dir_.path() / "out"};
    process_ = std::make_unique<fixtures::IsolatedProcess>(run, QUENLOWD_PATH,
                                                           std::vector<std::string>{"--debug"});
    EXPECT_TRUE(process_->wait_for_log("UI IPC server listening for connections at", LIMIT))
        << process_->log_text();
  }
  fixtures::IsolatedProcess& process() { return *process_; }
  std::filesystem::path socket() const { return fixtures::ui_socket_path(dir_.path() / "library"); }
  std::optional<DesktopClient> connect() { return DesktopClient::connect(socket(), LIMIT); }
  std::string log() const { return process_->log_text(); }
  std::size_t count(const std::string& what) const {
    return fixtures::count_of(log(), what);
  }
  // Waits until the log holds `what` `n` times.
  bool wait_count(const std::string& what, std::size_t n) const {
    for (auto end = std::chrono::steady_clock::now() + LIMIT;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (count(what) >= n) return true;
    }
    return false;
  }
  int stop() {
    process_->send_signal(SIGINT);
    auto st = process_->wait(LIMIT);
    if (!st || !WIFEXITED(*st)) return -1;
    return WEXITSTATUS(*st);
  }

 private:
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::IsolatedProcess> process_;
};

std::optional<ui::AgentFeatureInfo> first_frame(DesktopClient& client) {
  auto frame = client.read(LIMIT);
  if (!frame || frame->type != vantor::IPC_MESSAGE_TYPE_AGENT_FEATURE_INFO) return std::nullopt;
  ui::AgentFeatureInfo info;
  if (!info.ParseFromString(frame->payload)) return std::nullopt;
  return info;
}

TEST(UiEndToEnd, OneConnectionAtATimeWithTheFeatureBitsFirst) {
  ServiceRun run;
  struct stat socket_stat {};
  ASSERT_EQ(::stat(run.socket().c_str(), &socket_stat), 0);
  EXPECT_EQ(socket_stat.st_mode & 07777, 0666u);
  struct stat dir_stat {};
  ASSERT_EQ(::stat(run.socket().parent_path().c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 07777, 0755u);

  auto first = run.connect();
  ASSERT_TRUE(first);
  auto info = first_frame(*first);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->features(), 0);

  auto second = run.connect();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->closed_without_data(LIMIT));
  // The client may see the close before the service's log writer has written the records.
  EXPECT_TRUE(run.process().wait_for_log("Rejecting UI connection: session 0 already has a connection",
                                         LIMIT));
  EXPECT_TRUE(run.process().wait_for_log(
      "Error handling UI connection: UI already connected for session 0", LIMIT));

  // The first is still served: the not-logged-in answers.
  ASSERT_TRUE(first->send(vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, ""));
  auto events = first->read_message<ui::GetEventsResponse>(
      vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, LIMIT);
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->success());
  EXPECT_EQ(events->error(), "User not logged in");
  ui::ExemptionRequest exemption;
  exemption.set_incident_id("inc-1");
  ASSERT_TRUE(first->send_message(vantor::IPC_MESSAGE_TYPE_EXEMPTION_REQUEST, exemption));
  auto answer = first->read_message<ui::ExemptionResponse>(
      vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, LIMIT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->incident_id(), "inc-1");
  EXPECT_EQ(answer->error_message(), "User not logged in");
  ASSERT_TRUE(first->send(vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_REQUEST, ""));
  auto deleted = first->read_message<ui::DeleteIncidentsResponse>(
      vantor::IPC_MESSAGE_TYPE_DELETE_INCIDENTS_RESPONSE, LIMIT);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->success());

  // Once the first has gone and is unregistered, the next one is session 0 again.
  first->close();
  ASSERT_TRUE(run.wait_count("Unregistered UI connection for session 0", 1)) << run.log();
  auto third = run.connect();
  ASSERT_TRUE(third);
  EXPECT_TRUE(first_frame(*third));
  EXPECT_EQ(run.stop(), 0);
}

TEST(UiEndToEnd, BadFrameEndsTheConnectionAndUnregistersIt) {
  ServiceRun run;
  const std::vector<std::string> bad_frames = {
      std::string("\0\0\0\0", 4),                      // length 0
      std::string("\x01\x00\x40\x00\x17", 5),          // above the frame limit
      std::string("\x01\x00\x00\x00\x0f", 5),          // type 15 is no type
  };
  std::size_t round = 0;
  for (const std::string& bad : bad_frames) {
    ++round;
    auto client = run.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(first_frame(*client));
    // An undecodable request is only logged; the connection goes on.
    ASSERT_TRUE(client->send(vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, "\xff"));
    ASSERT_TRUE(client->send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
    EXPECT_TRUE(client->read_type(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT));
    ASSERT_TRUE(client->send_raw(bad));
    EXPECT_TRUE(client->closed_without_data(LIMIT)) << round;
    ASSERT_TRUE(run.wait_count("Unregistered UI connection for session 0", round)) << run.log();
  }
  EXPECT_NE(run.log().find("Error processing UI message from session 0: Failed to decode "
                           "SetLocaleRequest"),
            std::string::npos);
  EXPECT_EQ(run.stop(), 0);
}

// A client that sends requests and never reads the answers: the answers pile up, the service
// ends that connection instead of waiting for it, accepts the next client and still shuts down.
TEST(UiEndToEnd, ClientThatNeverReadsIsDisconnectedAndStallsNothing) {
  ServiceRun run;
  auto stuck = run.connect();
  ASSERT_TRUE(stuck);
  const int fd = stuck->fd();
  std::atomic<bool> done{false};
  std::thread flood([&] {
    // Each request is answered with a frame; a write fails once the service has hung up.
    std::string request("\x01\x00\x00\x00\x17", 5);  // an empty history request
    std::string batch;
    for (int i = 0; i < 256; ++i) batch += request;
    while (!done.load()) {
      if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  ASSERT_TRUE(run.wait_count("closing its connection", 1)) << run.log();
  ASSERT_TRUE(run.wait_count("Unregistered UI connection for session 0", 1)) << run.log();

  auto next = run.connect();
  ASSERT_TRUE(next);
  EXPECT_TRUE(first_frame(*next));
  ASSERT_TRUE(next->send(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_REQUEST, ""));
  EXPECT_TRUE(next->read_type(vantor::IPC_MESSAGE_TYPE_GET_ANALYTICS_DATA_RESPONSE, LIMIT));

  EXPECT_EQ(run.stop(), 0);  // with a client still connected
  done = true;
  stuck->close();
  flood.join();
}

// A local account without an active seat session may not use the socket; root still may.
TEST(UiEndToEnd, PeerOfAnotherAccountIsRefusedWithoutAFrame) {
  ServiceRun run;
  const std::string path = run.socket().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto client = DesktopClient::connect(path, LIMIT);
    if (!client) ::_exit(3);
    ::_exit(client->closed_without_data(LIMIT) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no uid change, 3: no connect, 4: got data";
  const std::string refusal = "Refusing UI connection from uid 65534 (pid " + std::to_string(child) + "): ";
  EXPECT_TRUE(run.process().wait_for_log(refusal, LIMIT)) << run.log();
  std::string log = run.log();
  EXPECT_EQ(log.find("Registered UI connection"), std::string::npos);

  auto root = run.connect();
  ASSERT_TRUE(root);
  EXPECT_TRUE(first_frame(*root));
  EXPECT_EQ(run.stop(), 0);
}

}  // namespace
