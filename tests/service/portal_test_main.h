// The shared start of test programs that reach the fake portal: the program moves itself, before
// any thread starts, into an isolated root where /etc/hosts maps the test host names to
// 127.0.0.1 and the system CA bundle holds only the test CA, so libcurl resolves and verifies
// exactly as the service does on a real machine. Listing the tests (at build time) needs neither.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"

namespace test_support {

struct PortalTestSetup {
  std::string name;                     // the temporary folder's prefix and the log file's stem
  std::vector<std::string> more_hosts;  // more host names that resolve to 127.0.0.1
  bool private_library = false;         // a folder of the test over /Library (else an empty one)
  logger::Level level = logger::Level::Trace;
  bool start_log = true;                // false: the tests start their own (fixtures::LogCapture)
};

struct PortalTestEnvironment {
  fixtures::TestPki pki;
  std::filesystem::path log_path;
};

// Runs every test; `env` is filled in before the first test starts.
inline int run_portal_tests(int argc, char** argv, const PortalTestSetup& setup,
                            PortalTestEnvironment& env) {
  ::testing::InitGoogleTest(&argc, argv);
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  static fixtures::TempDir dir(setup.name);
  if (!listing) {
    std::optional<std::filesystem::path> library;
    if (setup.private_library) {
      library = dir.path() / "library";
      std::filesystem::create_directories(*library);
    }
    env.pki = fixtures::enter_portal_root(dir.path(), setup.more_hosts, library);
    env.log_path = dir.path() / (setup.name + ".log");
    if (setup.start_log && !logger::init(env.log_path.string(), 1, 1 << 26, setup.level)) return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace test_support
