// The real Quenlowd binary in an isolated root of its own, with its peers: the fake portal over
// verified TLS (a hosts file naming it and a CA bundle of the test PKI are mounted into the root)
// and a fake agent listening on the agent's socket before the service starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/desktop_client.h"
#include "tests/fixtures/fake_agent.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"

namespace test_support {

class ServiceWithPeers {
 public:
  explicit ServiceWithPeers(const std::string& prefix) : dir_(prefix) {
    std::filesystem::create_directories(library());
    std::filesystem::create_directories(dir_ / "out");
    std::filesystem::create_directories(dir_ / "pki");
    pki_ = fixtures::make_test_pki(dir_ / "pki");
    portal_ = std::make_unique<fixtures::FakePortal>(pki_);
    fixtures::write_file(dir_ / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
    agent_ = std::make_unique<fixtures::FakeAgent>(fixtures::agent_socket_path(library()));
    fixtures::IsolatedRun run{library(), dir_ / "hosts", pki_.ca_bundle, dir_ / "out"};
    process_ = std::make_unique<fixtures::IsolatedProcess>(run, QUENLOWD_PATH,
                                                           std::vector<std::string>{"--debug"});
  }

  std::filesystem::path library() const { return dir_ / "library"; }
  std::filesystem::path event_socket() const {
    return fixtures::product_dir(library()) / "IPC" / "Quenlowd-C9D5E3F7.sock";
  }
  std::filesystem::path ui_socket() const { return fixtures::ui_socket_path(library()); }
  fixtures::IsolatedProcess& service() { return *process_; }
  fixtures::FakeAgent& agent() { return *agent_; }
  fixtures::FakePortal& portal() { return *portal_; }

  // A plug-in: connects to the event socket within `limit`, writes one frame, closes.
  bool plugin_writes(int type, const std::string& payload,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto plugin = fixtures::DesktopClient::connect(event_socket(), limit);
    return plugin && plugin->send(type, payload);
  }

 private:
  fixtures::TempDir dir_;
  fixtures::TestPki pki_;
  std::unique_ptr<fixtures::FakePortal> portal_;
  std::unique_ptr<fixtures::FakeAgent> agent_;
  std::unique_ptr<fixtures::IsolatedProcess> process_;
};

}  // namespace test_support
