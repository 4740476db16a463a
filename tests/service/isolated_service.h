// The real Quenlowd binary in an isolated root (isolation.h) with the fake agent listening on its
// socket and the fake portal reachable by name over verified TLS: the set-up of end-to-end tests
// that follow whole roads through the service.
#pragma once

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

struct ServiceOptions {
  // The name on the portal's certificate.
  std::string certificate_host = fixtures::PORTAL_TEST_HOST;
  // Small folders of their own inside the isolated root.
  std::vector<fixtures::TmpfsMount> tmpfs = {};
  // The program's arguments: the console mode by default, none for the daemon mode.
  std::vector<std::string> args = {"--debug"};
};

class IsolatedService {
 public:
  // Starts `program` (with --debug) at once; the agent and the portal are ready before it.
  explicit IsolatedService(const std::string& program, const ServiceOptions& options = {})
      : dir_("quenlow-service"), program_(program), args_(options.args) {
    std::filesystem::create_directories(library());
    std::filesystem::create_directories(dir_ / "out");
    std::filesystem::create_directories(dir_ / "pki");
    pki_ = fixtures::make_test_pki(dir_ / "pki", options.certificate_host);
    portal_ = std::make_unique<fixtures::FakePortal>(pki_);
    fixtures::write_file(dir_ / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
    agent_ = std::make_unique<fixtures::FakeAgent>(fixtures::agent_socket_path(library()));
    run_ = fixtures::IsolatedRun{library(), dir_ / "hosts", pki_.ca_bundle, dir_ / "out", options.tmpfs};
    process_ = std::make_unique<fixtures::IsolatedProcess>(run_, program_, args_);
  }

  // The next start of the program on the same folders, once the run before has ended: what that
  // run left in its product folder (the database, the Assets) is what this one starts from. The
  // run before is gone afterwards (killed if it was still running): take its pid first.
  fixtures::IsolatedProcess& start_again() {
    process_.reset();
    process_ = std::make_unique<fixtures::IsolatedProcess>(run_, program_, args_);
    return *process_;
  }

  // The folder mounted over /Library.
  [[nodiscard]] std::filesystem::path library() const { return dir_ / "library"; }
  fixtures::IsolatedProcess& process() { return *process_; }
  [[nodiscard]] const fixtures::IsolatedProcess& process() const { return *process_; }
  fixtures::FakeAgent& agent() { return *agent_; }
  fixtures::FakePortal& portal() { return *portal_; }

  [[nodiscard]] std::filesystem::path event_socket() const {
    return fixtures::product_dir(library()) / "IPC" / "Quenlowd-C9D5E3F7.sock";
  }
  [[nodiscard]] std::filesystem::path ui_socket() const { return fixtures::ui_socket_path(library()); }

  // A plug-in: connects to the event socket within `limit`, writes one frame, closes.
  [[nodiscard]] bool plugin_writes(int type, const std::string& payload, std::chrono::milliseconds limit) const {
    auto plugin = fixtures::DesktopClient::connect(event_socket(), limit);
    return plugin && plugin->send(type, payload);
  }

 private:
  fixtures::TempDir dir_;
  std::string program_;
  std::vector<std::string> args_;
  fixtures::IsolatedRun run_;
  fixtures::TestPki pki_;
  std::unique_ptr<fixtures::FakePortal> portal_;
  std::unique_ptr<fixtures::FakeAgent> agent_;
  std::unique_ptr<fixtures::IsolatedProcess> process_;
};

}  // namespace test_support
