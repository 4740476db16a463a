// The do-not-disturb check on generated databases in both table layouts, through the real
// sqlite3 tool, and the desktop's own switch through GSettings.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.h"
#include "ui.pb.h"
#include "ui/backend/platform/mac/focus_mode.h"
#include "ui/backend/svc_client.h"
#include "ui/backend/run_tool.h"
#include "ui_test_support.h"

namespace {

using ui_test::LogFile;
namespace focus_mode = mac::focus_mode;

// Unix time in whole seconds, so that the end dates the tests insert can be placed relative to the
// moment of the run.
long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A home folder whose Do Not Disturb database is made by `sql` (nothing when empty).
class FocusHome {
 public:
  // Builds the database first and redirects HOME last. A failing sqlite3 run is recorded as a test
  // failure but does not stop the constructor, so HOME is switched in either case.
  explicit FocusHome(const std::string& sql) {
    // sqlite3 creates a missing database file but not its missing parent folders. The folder is
    // also made for empty `sql`, so a test can then put its own file at db_path().
    std::filesystem::create_directories(db_dir());
    if (!sql.empty()) {
      base::Result<run_tool::Output> out = run_tool::run("sqlite3", {db_path(), sql});
      EXPECT_TRUE(out.has_value() && out->exit_status == 0) << sql;
    }
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("HOME");
    if (old != nullptr) old_home_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // The destructor body runs before the members are destroyed, so HOME stops naming the temporary
  // folder before `dir_` goes. It also puts HOME back when the test itself has unset it.
  ~FocusHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  [[nodiscard]] std::filesystem::path db_dir() const { return dir_ / "Library/DoNotDisturb/DB"; }
  [[nodiscard]] std::string db_path() const { return (db_dir() / "Assertions.db").string(); }

 private:
  fixtures::TempDir dir_{"quenlow-focus"};
  // Empty when HOME was not set at all, which the destructor must restore with unsetenv rather
  // than with an empty value.
  std::optional<std::string> old_home_;
};

TEST(FocusModeTest, AssertionsCountInBothLayouts) {
  const long long past = now() - 1000, future = now() + 100000;
  const std::string layout1 = "CREATE TABLE ZASSERTIONS (Z_PK INTEGER PRIMARY KEY, ZENDDATE INTEGER);";
  const std::string layout2 = "CREATE TABLE ASSERTIONS (id INTEGER PRIMARY KEY, endDate INTEGER);";
  struct Case {
    std::string name;
    std::string sql;
    bool active;
  };
  // An assertion counts when its end is NULL or still ahead. With ends at now - 1000 and now +
  // 100000 only the second row matches, and one match is enough for active.
  const std::vector<Case> cases = {
      {"first layout, ended", layout1 + fmt::format("INSERT INTO ZASSERTIONS(ZENDDATE) VALUES({});", past), false},
      {"first layout, no end", layout1 + "INSERT INTO ZASSERTIONS(ZENDDATE) VALUES(NULL);", true},
      {"first layout, ends later", layout1 + fmt::format("INSERT INTO ZASSERTIONS(ZENDDATE) VALUES({}),({});", past, future), true},
      {"second layout", layout2 + fmt::format("INSERT INTO ASSERTIONS(endDate) VALUES(NULL),({});", future), true},
      {"second layout, ended", layout2 + fmt::format("INSERT INTO ASSERTIONS(endDate) VALUES({});", past), false},
      // The first query ran: its 0 decides and the second layout is not asked.
      {"both layouts", layout1 + layout2 + "INSERT INTO ASSERTIONS(endDate) VALUES(NULL);", false},
      {"no table", "CREATE TABLE other (x);", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so tables made for one row cannot answer for the next.
    FocusHome home(c.sql);
    EXPECT_EQ(focus_mode::is_focus_mode_active(), c.active);
  }

  // The log search at the end then sees only what the two blocks below wrote.
  LogFile::instance().mark();
  {
    FocusHome home("");
    fixtures::write_file(home.db_path(), "this is not a database, just text that is long enough");
    EXPECT_FALSE(focus_mode::is_focus_mode_active());
  }
  {
    FocusHome home("");
    ::unsetenv("HOME");
    // HOME is unset while `home` is still alive, so its destructor brings the old value back at
    // the end of the block.
    EXPECT_FALSE(focus_mode::is_focus_mode_active());
  }
  const std::string log = LogFile::instance().since_mark();
  EXPECT_NE(log.find("Could not query DoNotDisturb DB — assuming Focus mode inactive"),
            std::string::npos) << log;
  EXPECT_NE(log.find("HOME not set — assuming Focus mode inactive"), std::string::npos);
}

TEST(FocusModeTest, AQueryThatRunsDecidesEvenWithoutANumber) {
  fixtures::TempDir dir;
  const std::string runs = (dir / "runs").string();
  struct Case {
    std::string output;
    int status;
    bool active;
    // How many times the tool must have been started: 1 when the first query decides, 2 when the
    // second layout is asked as well.
    std::size_t runs;
  };
  // Exit status 0 settles the matter whatever was printed: "  +3" reads as 3 and is active, while
  // "abc", "-1" and 4294967296 (2^32, one past the 32-bit unsigned range) are inactive after one
  // run. Status 1 discards the printed 2 and leads to the second query, which fails the same way,
  // hence two runs.
  const std::vector<Case> cases = {
      {"", 0, false, 1},      {"  +3\n", 0, true, 1}, {"2", 1, false, 2},
      {"abc", 0, false, 1},   {"4294967296", 0, false, 1}, {"-1", 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string tool = (dir / "tool").string();
    // The script appends one line to `runs` at each start, so the line count is the number of
    // queries. The output is used as printf's format string, so a case containing a percent sign
    // would need escaping.
    fixtures::write_file(tool, fmt::format("#!/bin/sh\necho run >> '{}'\nprintf '{}'\nexit {}\n",
                                           runs, c.output, c.status));
    ::chmod(tool.c_str(), 0755);
    // Resets the count between cases; on the first pass there is no file yet, which remove accepts
    // without throwing.
    std::filesystem::remove(runs);
    EXPECT_EQ(focus_mode::detail::query_assertions(tool, "/db", 100), c.active);
    EXPECT_EQ(fixtures::split_lines(fixtures::read_file(runs)).size(), c.runs);
  }
  // A tool that cannot be started gives inactive, not an error.
  EXPECT_FALSE(focus_mode::detail::query_assertions((dir / "missing-tool").string(), "/db", 1));
  EXPECT_EQ(focus_mode::detail::first_query(42),
            "SELECT count(*) FROM ZASSERTIONS WHERE ZENDDATE IS NULL OR ZENDDATE > 42;");
  EXPECT_EQ(focus_mode::detail::second_query(42),
            "SELECT count(*) FROM ASSERTIONS  WHERE endDate  IS NULL OR endDate  > 42;");
}

// Runs `body` in a child process (GLib keeps its schema source and settings backend for the
// life of a process) and returns its exit status.
template <class F>
int in_child(F body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent. A
  // gtest failure recorded in the child would be lost to the parent, so a body reports through its
  // return value, which must fit in 0 to 255.
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child ended by a signal and must stay distinct from the codes the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(FocusModeTest, WithoutTheDatabaseTheDesktopSwitchDecidesWhereItExists) {
  FocusHome home("");  // no database
  // GNOME's schema installed (gsettings-desktop-schemas): banners off means do not disturb.
  EXPECT_EQ(in_child([] {
              logger::reload_level(logger::Level::Error);  // no log writer in the child
              ::setenv("GSETTINGS_BACKEND", "memory", 1);
              // The memory backend has to be chosen before this first use of GSettings; it starts
              // from the schema's defaults and leaves the user's real settings alone. If the
              // schema is not installed, g_settings_new aborts the child and the comparison fails
              // with 100.
              GSettings* s = g_settings_new("org.gnome.desktop.notifications");
              // Each step has its own code, so a failure names it: 1 for the default, 2 after
              // banners go off, 3 after they come back on.
              if (focus_mode::is_focus_mode_active()) return 1;
              g_settings_set_boolean(s, "show-banners", FALSE);
              if (!focus_mode::is_focus_mode_active()) return 2;
              g_settings_set_boolean(s, "show-banners", TRUE);
              if (focus_mode::is_focus_mode_active()) return 3;
              return 0;
            }),
            0);
  // No such schema anywhere: inactive.
  EXPECT_EQ(in_child([] {
              logger::reload_level(logger::Level::Error);
              ::setenv("XDG_DATA_DIRS", "/nonexistent", 1);
              ::setenv("GSETTINGS_SCHEMA_DIR", "/nonexistent", 1);
              // A missing schema must give no value, which is different from a switch that is
              // present and off.
              if (focus_mode::detail::desktop_do_not_disturb().has_value()) return 1;
              return focus_mode::is_focus_mode_active() ? 2 : 0;
            }),
            0);
}

TEST(FocusModeTest, ASelfDismissingNoticeIsSuppressedWhileFocusIsOnAndTheIconTurnsToAlert) {
  // A single assertion without an end keeps focus on for the whole test, through both dispatches.
  FocusHome home("CREATE TABLE ZASSERTIONS (ZENDDATE INTEGER); INSERT INTO ZASSERTIONS VALUES(NULL);");
  auto shell = std::make_shared<ui_test::RecordingShell>();
  auto state = ui_test::make_state(shell);
  ui::AlertDisplayInfo alert;
  alert.set_incident_id("inc-7");
  alert.set_auto_dismiss_enabled(true);
  LogFile::instance().mark();
  svc_client::dispatch(*state, {pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                alert.SerializeAsString()});
  EXPECT_EQ(shell->event_count(), 0u);
  // Fatal on failure, because the next line dereferences the image.
  ASSERT_TRUE(shell->tray_image.has_value());
  EXPECT_EQ(shell->tray_image->rgba, mac::icon::load_tray_icon_image(true)->rgba);
  EXPECT_FALSE(shell->tray_visible.has_value()) << "the image changes, not the visibility";
  EXPECT_NE(LogFile::instance().since_mark().find(
                "Focus mode is enabled and auto_dismiss is on - suppressing alert display for "
                "incident: inc-7"),
            std::string::npos);

  // A notice that stays until dismissed is shown all the same.
  alert.set_auto_dismiss_enabled(false);
  svc_client::dispatch(*state, {pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO,
                                alert.SerializeAsString()});
  // The count covers both dispatches, so exactly 1 shows that only the second notice got through;
  // it also guards the index below.
  ASSERT_EQ(shell->event_count(), 1u);
  EXPECT_EQ(shell->events()[0].name, "show-alert");
}

}  // namespace
