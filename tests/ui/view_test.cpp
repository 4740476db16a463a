// The real QuenlowView under a private X display, as a user runs it: start-up records in order,
// the hidden pop-up, one running copy per user (a second start hands over and opens the main
// window), and closing the main window leaving the program running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "tests/fixtures/temp_dir.h"
#include "tests/ui/x_session.h"

namespace {

namespace fs = std::filesystem;

class QuenlowView {
 public:
  QuenlowView(const fs::path& home, const fs::path& runtime_dir, const fs::path& bin, const std::string& name) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
      setenv("LANG", "de_DE.UTF-8", 1);
      std::string out = (home / (name + ".out")).string();
      if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(out.c_str(), "a", stderr) == nullptr)
        _exit(126);
      execl(QUENLOWVIEW_PATH, QUENLOWVIEW_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~QuenlowView() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status once it ended, else nothing (does not wait).
  std::optional<int> poll() {
    if (status_) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::vector<std::string> lines_of(const std::string& text) { return fixtures::split_lines(text); }

std::string window_id(const std::string& name, bool visible_only) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (visible_only) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", "^" + name + "$"});
  std::string out = fixtures::run_command(argv);
  auto nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

TEST(QuenlowViewProgram, StartsOnceLogsInOrderHandsOverAndOutlivesItsMainWindow) {
  fixtures::XSession x;
  fixtures::TempDir home("quenlow-view-home");
  fs::path runtime_dir = home / "run";
  fs::create_directories(runtime_dir);
  chmod(runtime_dir.c_str(), 0700);
  // The locale tool's stand-in.
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  fixtures::write_file(bin / "defaults", "#!/bin/sh\n[ \"$*\" = \"read -g AppleLocale\" ] && echo fr_FR\n");
  chmod((bin / "defaults").c_str(), 0755);
  // A socket left by a copy that died: taken over, not a reason to hand over.
  fs::path socket_path = runtime_dir / "com_notification_app_si.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  fs::path log = home / "Library/Application Support/Corvantis/Quenlow/Logs/QuenlowView.log";
  auto log_text = [&] { return fixtures::read_file(log); };
  auto log_has = [&](const std::string& text) {
    return fixtures::until([&] { return log_text().find(text) != std::string::npos; });
  };
  auto count = [&](const std::string& text) {
    return fixtures::count_of(log_text(), text);
  };

  QuenlowView first(home.path(), runtime_dir, bin, "first");
  ASSERT_TRUE(log_has("Page loaded in window 'main': app://localhost/notification.html"))
      << fixtures::read_file(home / "first.out");

  // Every start-up record, in order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"exception_handler.cpp", "exception handler initialized successfully"},
      {"locale.cpp", "Detected system locale: fr-FR"},
      {"main.cpp", "Detected system locale: fr-FR"},
      {"main.cpp", "Creating tray icon"},
      {"icon.cpp", "Set app activation policy to Accessory (Dock icon hidden)"},
      {"windows.cpp", "Notification window collection behavior set=262481 actual=262481"},
      {"shell: ", "Page loaded in window 'main'"},
  };
  std::size_t next = 0;
  for (const std::string& line : lines_of(log_text())) {
    if (next < expected.size() && line.find(expected[next].first) != std::string::npos &&
        line.find(expected[next].second) != std::string::npos)
      ++next;
  }
  EXPECT_EQ(next, expected.size()) << "missing or out of order: " << expected[std::min(next, expected.size() - 1)].second
                                   << "\n" << log_text();
  EXPECT_EQ(log_text().find("Detected system locale from LANG"), std::string::npos);

  // The pop-up exists, hidden, with its page loaded.
  std::string popup = window_id("Notification", false);
  ASSERT_FALSE(popup.empty());
  EXPECT_EQ(fixtures::xwininfo_field(std::stoul(popup), "Map State"), "IsUnMapped");
  // The start-up configuration reached the window itself, as the X server reports it (the log
  // line above only echoes what was asked for while the window is not shown): the non-activating
  // panel's window type.
  const std::string type = fixtures::run_command({"xprop", "-id", popup, "_NET_WM_WINDOW_TYPE"});
  EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << type;
  EXPECT_TRUE(window_id("Lumetra", true).empty());

  // A second start hands over, exits 0 and opens the first copy's main window.
  {
    QuenlowView second(home.path(), runtime_dir, bin, "second");
    ASSERT_TRUE(fixtures::until([&] { return second.poll().has_value(); }));
    EXPECT_EQ(*second.poll(), 0) << fixtures::read_file(home / "second.out");
    for (const std::string& line : lines_of(log_text())) {
      if (line.find(fmt::format(" {} ", second.pid())) != std::string::npos) {
        EXPECT_EQ(line.find("Creating tray icon"), std::string::npos) << "the second copy set itself up";
      }
    }
  }
  EXPECT_TRUE(log_has("Single instance: Received additional instance launch attempt"));
  EXPECT_TRUE(log_has("Showing main app window with tab: home (highlight: None)"));
  std::string main_app;
  ASSERT_TRUE(fixtures::until([&] { return !(main_app = window_id("Lumetra", true)).empty(); }));
  EXPECT_TRUE(log_has("Page loaded in window 'main-app': app://localhost/app.html#home"));
  EXPECT_TRUE(log_has("Set app activation policy to Regular (Dock icon visible)"));
  const char* artefacts = std::getenv("QUENLOW_TEST_ARTEFACTS");
  if (artefacts != nullptr) {
    fs::create_directories(artefacts);
    fixtures::screenshot(fs::path(artefacts) / "quenlowview-main-app.png");
  }

  // Closing the main window through the window manager: the program stays, without Dock icon.
  const std::size_t accessory = count("Set app activation policy to Accessory");
  fixtures::run_command({"xdotool", "windowactivate", "--sync", main_app});
  fixtures::run_command({"xdotool", "key", "alt+F4"});
  EXPECT_TRUE(log_has("Main app window close requested"));
  EXPECT_TRUE(log_has("Main app window destroyed"));
  EXPECT_TRUE(fixtures::until([&] { return count("Set app activation policy to Accessory") > accessory; }));
  EXPECT_FALSE(first.poll().has_value()) << "the program ended with its main window";

  // The next start opens a new main window in the same running copy.
  {
    QuenlowView third(home.path(), runtime_dir, bin, "third");
    ASSERT_TRUE(fixtures::until([&] { return third.poll().has_value(); }));
    EXPECT_EQ(*third.poll(), 0);
  }
  EXPECT_TRUE(fixtures::until([&] { return count("Main application window created successfully: main-app") == 2; }));
  EXPECT_TRUE(fixtures::until([&] { return !window_id("Lumetra", true).empty(); }));
  EXPECT_EQ(count("Creating tray icon"), 1u);
  EXPECT_FALSE(first.poll().has_value());

  // The socket lies in the user's runtime folder, closed to others.
  struct stat st {};
  ASSERT_EQ(lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace

namespace {

// A display number is free only when no X server holds it in any way this process can meet:
// another run's server in a private /tmp leaves no files here, only its abstract socket.
TEST(XDisplayPick, ANumberWhoseAbstractSocketIsHeldElsewhereIsTaken) {
  int n = 950;
  while (n < 1000 && !fixtures::display_taken(n).empty()) ++n;
  ASSERT_LT(n, 1000) << "no free display number to try";
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_NE(fixtures::display_taken(n).find("abstract socket @" + name + " is in use"), std::string::npos)
      << fixtures::display_taken(n);
  close(fd);
  EXPECT_EQ(fixtures::display_taken(n), "");
}

}  // namespace
