// The pop-up's web process killed at awkward moments: before its first page committed, and with a
// notice on its way into the dying page. In both cases the page comes back and shows the card. In
// one process with the packaged pop-up and the program's own set-up, under the isolated root (the
// program's service link looks for its socket below /Library), on a private X display.
//
// The tests run in the order written: the first needs the pop-up's first load still held back,
// as the start left it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/ui/program_shell.h"
#include "tests/ui/web_processes.h"
#include "tests/ui/x_session.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

shell::App* g_app = nullptr;
fs::path g_log;

constexpr const char* CRASH_RELOAD = "Web process of window 'main' crashed; loading its page again";
constexpr const char* PAGE_LOADED = "Page loaded in window 'main': app://localhost/notification.html";
constexpr const char* CARD_SHOWN = "[Frontend:notification] Alert displayed successfully";

std::string log_text() {
  logger::flush();
  return fixtures::read_file(g_log);
}

std::size_t count_in_log(const std::string& text) { return fixtures::count_of(log_text(), text); }

// Waits until `text` is in the log more than `before` times.
bool logged_again(const std::string& text, std::size_t before,
                  std::chrono::milliseconds limit = 30s) {
  return fixtures::until([&] { return count_in_log(text) > before; }, limit);
}

shell::Json notice_json(const std::string& id, const std::string& title) {
  return shell::Json{{"incident_id", id},        {"product_type", 2},       {"company_name", "Corvantis"},
                     {"message_title", title},   {"message_body", "Body"},  {"popup_placement", 2},
                     {"auto_dismiss_enabled", false}, {"auto_dismiss_seconds", 0}};
}

// The title on the open card, once a card is open, read by the page into the log.
std::string card_title() {
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  if (!popup) return "";
  static int probes = 0;
  const std::string marker = fmt::format("card title {}: ", ++probes);
  EXPECT_TRUE(popup->eval(fmt::format(
      "(function poll() {{ const t = document.getElementById('message-title');"
      " if (t && t.textContent) window.utils.logger.info({} + JSON.stringify(t.textContent));"
      " else setTimeout(poll, 20); }})();",
      shell::Json(marker).dump())));
  if (!fixtures::until([&] { return log_text().find(marker) != std::string::npos; })) return "";
  const std::string log = log_text();
  const std::size_t at = log.find(marker) + marker.size();
  return log.substr(at, log.find('\n', at) - at);
}

void close_card() {
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->eval("document.getElementById('btn-close').click()"));
  EXPECT_TRUE(fixtures::until([&] { return popup->is_visible() && !*popup->is_visible(); }));
}

bool gone(pid_t pid) {
  const std::string stat = fixtures::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Killed before its first page committed (the page's file is still held back), with a notice
// waiting for the page: the page is loaded again from its address and shows the notice.
TEST(PopupWebProcess, KilledBeforeItsFirstPageCommittedThePageIsLoadedAgain) {
  // The web process has launched and asked for the page, which waits.
  ASSERT_TRUE(fixtures::until([] { return g_app->held_page_loads() > 0; }));
  ASSERT_EQ(count_in_log(PAGE_LOADED), 0u) << "the pop-up's page loaded before the test";
  ASSERT_TRUE(g_app->emit("show-alert", notice_json("inc-first-load", "Before the first load")));
  const std::vector<pid_t> pids = ui_test::web_processes();
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) EXPECT_EQ(kill(pid, SIGKILL), 0) << pid;
  ASSERT_TRUE(logged_again(CRASH_RELOAD, 0));
  g_app->release_page_loads();
  EXPECT_TRUE(logged_again("[Frontend:notification] Notification window hidden on startup", 0))
      << "the page never came back";
  EXPECT_TRUE(logged_again(CARD_SHOWN, 0));
  EXPECT_EQ(card_title(), R"("Before the first load")");
  close_card();
}

// A notice handed to the page after its process died, before the program has heard of the death:
// the next page shows it.
TEST(PopupWebProcess, ANoticeSentIntoTheDyingPageIsShownByTheNextOne) {
  ASSERT_TRUE(logged_again(PAGE_LOADED, 0));
  const std::size_t reloads = count_in_log(CRASH_RELOAD);
  const std::size_t shown = count_in_log(CARD_SHOWN);
  const std::vector<pid_t> pids = ui_test::web_processes();
  ASSERT_FALSE(pids.empty());
  // On the main thread, which hears of the death only after this task: the notice goes out
  // while the process is dead and the program does not know it yet.
  ASSERT_TRUE(g_app->run_on_main_sync([&] {
    for (pid_t pid : pids) EXPECT_EQ(kill(pid, SIGKILL), 0) << pid;
    for (pid_t pid : pids) EXPECT_TRUE(fixtures::until([&] { return gone(pid); })) << pid;
    EXPECT_TRUE(g_app->emit("show-alert", notice_json("inc-in-flight", "Sent as the page died")));
  }));
  ASSERT_TRUE(logged_again(CRASH_RELOAD, reloads));
  EXPECT_TRUE(logged_again(CARD_SHOWN, shown)) << "the notice went into the dead page";
  EXPECT_EQ(card_title(), R"("Sent as the page died")");
  close_card();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ui_test::ProgramShell run;
  run.name = "ui_web_process_test";
  // The pop-up's first load waits until the first test has killed its web process.
  run.prepare = [](shell::App& app) { app.hold_page_loads(); };
  return ui_test::run_in_program_shell(run, &g_app, &g_log);
}
