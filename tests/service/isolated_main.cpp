// Main of the in-process service tests that need the product folders or the portal: before any
// thread starts, the process moves into an isolated root (a private, empty /Library) whose hosts
// file maps the test portal's name to 127.0.0.1 and whose CA bundle holds the test CA.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/isolation.h"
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
  if (!listing) {
    pki = fixtures::make_test_pki(dir.path());
    auto hosts = dir.path() / "hosts";
    fixtures::write_file(hosts, fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
    fixtures::enter_isolated_root({.library = std::nullopt, .hosts = hosts,
                                   .ca_bundle = pki.ca_bundle});
  }
  service_test::g_pki = &pki;
  return RUN_ALL_TESTS();
}
