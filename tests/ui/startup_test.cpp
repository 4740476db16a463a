// The program's start as a busy machine sees it: the service link is up and the service speaks
// while the pages are still loading. The shell holds the pages' loading back until the test lets
// it go, so what a late page receives is seen without racing a clock. In one process with the
// packaged pop-up and the program's own set-up, under the isolated root (the fake service's
// socket lies below /Library), on a private X display.
//
// The tests run in the order written: the first needs the pop-up's page not yet loaded, as the
// start left it.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/ui/fake_service.h"
#include "tests/ui/program_shell.h"
#include "tests/ui/x_session.h"
#include "ui.pb.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/windows.h"

namespace {

namespace fs = std::filesystem;
using pellis::vantor::IpcMessageType;

shell::App* g_app = nullptr;
fs::path g_log;

std::string log_text() {
  logger::flush();
  return fixtures::read_file(g_log);
}

bool log_has(const std::string& text) {
  return fixtures::until([&] { return log_text().find(text) != std::string::npos; });
}

// Has the page of `window` write `expression` (a JavaScript value, as JSON) into the log once
// `ready` holds there, and returns the record's text after "startup probe {key}: ".
std::string probe(const shell::Window& window, const std::string& key, const std::string& ready,
                  const std::string& expression) {
  const std::string script = fmt::format(
      "(function poll() {{ if ({}) window.utils.logger.info('startup probe {}: ' + JSON.stringify({}));"
      " else setTimeout(poll, 20); }})();",
      ready, key, expression);
  EXPECT_TRUE(window.eval(script));
  const std::string marker = fmt::format("startup probe {}: ", key);
  if (!log_has(marker)) return "";
  const std::string log = log_text();
  const std::size_t at = log.find(marker) + marker.size();
  return log.substr(at, log.find('\n', at) - at);
}

ui::AlertDisplayInfo notice(const std::string& id, const std::string& title) {
  ui::AlertDisplayInfo alert;
  alert.set_incident_id(id);
  alert.set_product_type(2);
  alert.set_company_name("Corvantis");
  alert.set_message_title(title);
  alert.set_message_body("A file with card numbers was blocked from upload.");
  alert.set_popup_placement(2);
  return alert;
}

// The service sends two notices as soon as the program has connected, before the pop-up's page
// has loaded: once the page listens, the first is on the card and the second counted, as two
// notices in a row are when the page listens from the start.
TEST(EarlyEvents, NoticesThatCameBeforeThePopupListenedAreShownInTheirOrder) {
  ui_test::FakeService service;
  service.accept();
  ASSERT_EQ(service.read().message_type, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, notice("inc-early-1", "First early notice"));
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, notice("inc-early-2", "Second early notice"));
  // A message the program does not handle: once it is logged, both notices have been handed to
  // the shell, and once the main thread has answered, the shell has delivered them.
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, std::string());
  ASSERT_TRUE(log_has("Unhandled message type: GetEventsRequest"));
  ASSERT_TRUE(g_app->run_on_main_sync([] {}));
  EXPECT_NE(log_text().find("Received alert: incident_id=inc-early-2"), std::string::npos);
  ASSERT_EQ(log_text().find("Page loaded in window 'main'"), std::string::npos)
      << "the pop-up's page loaded before the notices came";

  g_app->release_page_loads();
  ASSERT_TRUE(log_has("[Frontend:notification] Alert displayed successfully")) << log_text();
  EXPECT_TRUE(log_has("[Frontend:notification] Additional notification received. Counter now at: 1"));
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  EXPECT_EQ(probe(*popup, "card", "true",
                  "[document.getElementById('message-title').textContent, "
                  "document.getElementById('counter').hidden]"),
            R"(["First early notice",false])");
  EXPECT_TRUE(popup->eval("document.getElementById('btn-close').click()"));
}

// The main window's page asks for the feature bits before it listens for them, and a second
// request for the main window finds it still loading: neither is lost.
TEST(EarlyEvents, TheMainWindowsPageGetsFeatureBitsAndATabRequestThatCameWhileItLoaded) {
  g_app->hold_page_loads();
  windows::show_main_app_window_home(*g_app);
  ASSERT_TRUE(fixtures::until([] { return g_app->get_window(windows::MAIN_APP_LABEL).has_value(); }));
  windows::show_main_app_window(*g_app, "history", std::string("inc-review"));
  ASSERT_TRUE(log_has("Emitted open-incident event (tab=history, incident=inc-review)"));
  // The bits as they come when the program's own query was answered just before: 0 there.
  ASSERT_TRUE(g_app->emit("agent-feature-info", shell::Json{{"features", 1}}));
  ASSERT_TRUE(g_app->run_on_main_sync([] {}));
  ASSERT_EQ(log_text().find("Page loaded in window 'main-app'"), std::string::npos);

  g_app->release_page_loads();
  ASSERT_TRUE(log_has("Page loaded in window 'main-app'"));
  auto main_app = g_app->get_window(windows::MAIN_APP_LABEL);
  ASSERT_TRUE(main_app);
  EXPECT_EQ(probe(*main_app, "main", "document.documentElement.dataset.ready === 'true'",
                  "[location.hash, window.agentFeatures, "
                  "document.querySelector('.category-btn.active').dataset.category]"),
            R"(["#history",1,"device"])");
  // The tab switch changed the address's fragment only: the page still listens, so later bits
  // reach it at once.
  ASSERT_TRUE(g_app->emit("agent-feature-info", shell::Json{{"features", 0}}));
  EXPECT_EQ(probe(*main_app, "later", "window.agentFeatures === 0",
                  "document.querySelector('.category-btn.active').dataset.category"),
            R"("apps")");
  EXPECT_TRUE(main_app->close());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ui_test::ProgramShell run;
  run.name = "ui_startup_test";
  // The pop-up's page waits from the start, as on a machine too busy to load it at once.
  run.prepare = [](shell::App& app) { app.hold_page_loads(); };
  return ui_test::run_in_program_shell(run, &g_app, &g_log);
}
