// Main of the in-process service tests that need the product folders or the portal: before any
// thread starts, the process moves into an isolated root (a private, empty /Library) where the
// test portal's name resolves to 127.0.0.1 and the test CA is trusted.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/service_fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  static fixtures::TempDir dir("quenlow-service-test");
  static fixtures::TestPki pki;
  if (!listing) pki = fixtures::enter_portal_root(dir.path());
  service_test::g_pki = &pki;
  return RUN_ALL_TESTS();
}
