// Main of the in-process service tests that need the product folders or the portal: before any
// thread starts, the process moves into an isolated root (a private, empty /Library) where the
// test portal's name resolves to 127.0.0.1 and the test CA is trusted.
#include "tests/service/portal_test_main.h"
#include "tests/service/service_fixture.h"

int main(int argc, char** argv) {
  static test_support::PortalTestEnvironment env;
  service_test::g_pki = &env.pki;
  return test_support::run_portal_tests(
      argc, argv, {.name = "quenlow-service-test", .start_log = false}, env);
}
