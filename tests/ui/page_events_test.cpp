// Page events through the real shell: a listening page in a web view (under Xvfb) records what
// it receives for every frame the service sends, exactly as the page sees it.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "ui/backend/app.h"
#include "ui/backend/shell/config.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/shell_hooks.h"
#include "ui/backend/svc_client.h"
#include "page_event_cases.h"

namespace {

// Runs a shell with one hidden window and checks that its page receives the expected events in
// order, with their exact text. A "ready" call from the page builds the program state and
// dispatches the cases; what the page hears comes back through "record" calls, and the last
// expected one ends the loop. The comparisons run only after app.run has returned.
constexpr const char* CONFIG = R"({
  "productName": "Listener", "version": "1.0.0", "identifier": "com.quenlow.test.listener",
  "app": {
    "windows": [{"label": "main", "url": "listener.html", "title": "Listener", "width": 200,
                 "height": 100, "visible": false}],
    "security": {"csp": {"default-src": "'self'", "script-src": "'self'"},
                 "assetProtocol": {"enable": false, "scope": []}, "capabilities": []}
  }
})";

TEST(PageEventsTest, AListeningPageReceivesEveryEventWithItsExactPayload) {
  // The program's records on standard output, for a failure's diagnosis.
  ASSERT_TRUE(logger::init(std::string(logger::CONSOLE_LOG_PATH), 1, 1u << 20, logger::Level::Info)
                  .has_value());
  base::Result<shell::AppConfig> config = shell::parse_config(CONFIG);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  const std::vector<ui_test::EventCase> cases = ui_test::event_cases();
  // Points into `cases`, which is const and outlives the run, so the pointers stay valid.
  std::vector<const ui_test::EventCase*> expected;
  for (const ui_test::EventCase& c : cases) {
    if (!c.event.empty()) expected.push_back(&c);
  }

  shell::App app(std::move(*config));
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;
  // Declared after `app`, which it is built on, so it is destroyed first; kept out here because it
  // must outlive the "ready" call.
  std::shared_ptr<app::NotificationUI> state;

  app.register_command("ready", {}, shell::Runs::Inline,
                       [&](const shell::CommandCall&) -> base::Result<shell::Json> {
                         // Built only when the page calls, so no frame is dispatched before then.
                         state = std::make_shared<app::NotificationUI>(
                             app, "en-US", view_main::load_translations("en-US"));
                         for (const ui_test::EventCase& c : cases) {
                           svc_client::dispatch(*state, {c.type, c.payload});
                         }
                         return shell::Json();
                       });
  // The payload is taken as a string, so the test sees the text itself and not a parsed and
  // rewritten value.
  app.register_command(
      "record", {{"name", shell::ArgType::String}, {"payload", shell::ArgType::String}},
      shell::Runs::Inline, [&](const shell::CommandCall& call) -> base::Result<shell::Json> {
        std::lock_guard lock(mutex);
        received.emplace_back(call.args["name"].get<std::string>(),
                              call.args["payload"].get<std::string>());
        // The count alone ends the loop, so an unexpected event takes the place of a later one and
        // shows as a mismatch below.
        if (received.size() == expected.size()) app.request_exit(0);
        return shell::Json();
      });
  // Neither callback does anything: exit requests are not refused, and the loop ends with code 0.
  const int code = app.run([](shell::App&) { return base::Status{}; },
                           [](shell::App&, shell::RunEvent&) {});
  EXPECT_EQ(code, 0);

  // Must stop the test on a mismatch, since the loop below indexes both lists alike.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(expected[i]->event + " #" + std::to_string(i));
    EXPECT_EQ(received[i].first, expected[i]->event);
    if (!expected[i]->json.empty()) {
      EXPECT_EQ(received[i].second, expected[i]->json);
    }
  }
}

}  // namespace
