// The pop-up's web process killed at the awkward moments: before its first page committed, with a
// notice on its way into the dying page, and past the reload limit with many large notices sent
// while the page is down. In every case the page comes back and shows the card. In one process
// with the packaged pop-up and the program's own set-up, under the isolated root (the fake
// service's socket lies below /Library), on a private X display.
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
#include "tests/ui/fake_service.h"
#include "tests/ui/program_shell.h"
#include "tests/ui/web_processes.h"
#include "tests/ui/x_session.h"
#include "ui.pb.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

shell::App* g_app = nullptr;
fs::path g_log;

constexpr const char* CRASH_RELOAD = "Web process of window 'main' crashed; loading its page again";
constexpr const char* CRASH_DEFERRED =
    "Web process of window 'main' crashed; its page was loaded again 3 times within a minute";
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

ui::AlertDisplayInfo notice(const std::string& id, const std::string& title, std::size_t body_size = 0) {
  ui::AlertDisplayInfo alert;
  alert.set_incident_id(id);
  alert.set_product_type(2);
  alert.set_company_name("Corvantis");
  alert.set_message_title(title);
  std::string body = "A file with card numbers was blocked from upload. ";
  while (body.size() < body_size) body += body;
  if (body_size != 0) body.resize(body_size);
  alert.set_message_body(body);
  alert.set_popup_placement(2);
  return alert;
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

// Past the reload limit the page waits out the period while 150 notices of about 1 MB come from
// the service: the window keeps the newest within its bound, and the page that the deferred
// reload brings back shows the oldest of those on its card and counts the others.
TEST(PopupWebProcess, AfterTheDeferredReloadTheCardShowsWhatCameWhileThePageWasDown) {
  ui_test::FakeService service;
  service.accept();
  ASSERT_EQ(service.read().message_type, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);
  // A shorter period: the deferred reload comes within seconds.
  windows::set_reload_period(10s);
  struct PeriodBack {
    ~PeriodBack() { windows::set_reload_period(1min); }
  } period_back;
  // The page is killed each time it has loaded, until a death finds the limit reached.
  std::size_t loaded = count_in_log(PAGE_LOADED);
  for (int kills = 1; count_in_log(CRASH_DEFERRED) == 0; ++kills) {
    ASSERT_LE(kills, 10) << "the limit never deferred a reload";
    const std::size_t reloads = count_in_log(CRASH_RELOAD);
    for (pid_t pid : ui_test::web_processes()) (void)kill(pid, SIGKILL);
    ASSERT_TRUE(fixtures::until([&] {
      return count_in_log(CRASH_RELOAD) > reloads || count_in_log(CRASH_DEFERRED) > 0;
    }));
    if (count_in_log(CRASH_DEFERRED) > 0) break;
    ASSERT_TRUE(logged_again(PAGE_LOADED, loaded));
    loaded = count_in_log(PAGE_LOADED);
  }
  // The deferred reload's page waits for its file until every notice is in. The link's records
  // of each received frame (the whole frame) would rotate this log away: they are left out.
  g_app->hold_page_loads();
  logger::reload_level(logger::Level::Info);
  constexpr int NOTICES = 150;
  for (int i = 0; i < NOTICES; ++i) {
    service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                  notice(fmt::format("inc-big-{}", i), fmt::format("Large notice {}", i), 1'000'000));
  }
  ASSERT_TRUE(logged_again(fmt::format("Received alert: incident_id=inc-big-{}\n", NOTICES - 1), 0, 60s));
  logger::reload_level(logger::Level::Debug);
  ASSERT_TRUE(fixtures::until([] { return g_app->held_page_loads() > 0; })) << "no deferred reload";
  const std::size_t shown = count_in_log(CARD_SHOWN);
  g_app->release_page_loads();
  ASSERT_TRUE(logged_again(CARD_SHOWN, shown, 60s)) << "no card after the page came back";
  // 16 of the notices (about 1 MB each) fit the window's 16 MiB.
  EXPECT_EQ(card_title(), fmt::format(R"("Large notice {}")", NOTICES - 16));
  EXPECT_TRUE(logged_again("Additional notification received. Counter now at: 15", 0));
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
