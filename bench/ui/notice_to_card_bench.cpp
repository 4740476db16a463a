// From the service's notice frame to the pop-up card's window mapped on screen: the real
// QuenlowView under a private X display, linked to a stand-in service on the real socket, is
// sent self-dismissing notices one after another; each is timed from the frame's write to the
// pop-up's X window becoming viewable, and the card then closes itself before the next.
//
// The peer: dunst, a native notification daemon, on the same display and window manager, driven
// by a direct D-Bus Notify call on a private session bus and timed from the call's send to its
// window becoming viewable. Its notices alternate with the card's, so both see the same load,
// and the ratio prints at the end. Without dunst (bench/ui/install_dunst.sh installs it) the
// peer is skipped with a note.
//
// Further QuenlowView programs (another build, to compare) are measured one after another in the
// same run, each against the same peer.
//
// Targets: p50 within twice the peer's p50, p99 under 30 ms.
//   build/<dir>/tests/fixtures/quenlow_isolated_root build/<dir>/bench/ui/notice_to_card_bench
//       [notices] [QuenlowView...]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"
#include "tests/ui/fake_service.h"
#include "tests/ui/x_session.h"
#include "ui.pb.h"

// Last: Xlib defines macros (Status, Bool, ...) that clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* TITLE = "Upload blocked";
constexpr const char* BODY = "A file with card numbers was blocked from upload.";

int map_state(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return -1;
  return attributes.map_state;
}

// Waits until the window's map state is `state`; false after 10 s.
bool wait_state(Display* display, Window window, int state) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (map_state(display, window) == state) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::optional<Window> find_window(const std::vector<std::string>& xdotool_search) {
  std::vector<std::string> argv{"xdotool", "search"};
  argv.insert(argv.end(), xdotool_search.begin(), xdotool_search.end());
  std::string id;
  fixtures::until([&] {
    id = fixtures::run_command(argv);
    return !id.empty();
  });
  if (id.empty()) return std::nullopt;
  return static_cast<Window>(std::stoul(id.substr(0, id.find('\n'))));
}

bool executable_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// dunst on its own session bus, on the current display.
class DunstPeer {
 public:
  // Empty when the peer runs; otherwise why it does not.
  std::string start(const std::filesystem::path& home) {
    if (!executable_on_path("dunst") || !executable_on_path("dbus-daemon"))
      return "dunst is not installed (bench/ui/install_dunst.sh installs it)";
    std::string address = start_bus();
    if (address.empty()) return "no private session bus (dbus-daemon did not start)";
    dunst_ = fork();
    if (dunst_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      execlp("dunst", "dunst", static_cast<char*>(nullptr));
      _exit(127);
    }
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      std::string why = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return "cannot connect to the private session bus: " + why;
    }
    if (!fixtures::until([&] { return has_owner(); }, std::chrono::seconds(20)))
      return "dunst did not take org.freedesktop.Notifications";
    std::optional<Window> window = find_window({"--class", "^Dunst$"});
    if (!window) return "no dunst window";
    window_ = *window;
    return {};
  }

  // Sends one Notify call (its reply is not awaited: the clock stops at the window, as for the
  // card) that expires after a second.
  void notify() {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Quenlow bench", 0U, "", TITLE, BODY,
                                         &actions, &hints, 1000),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  [[nodiscard]] Window window() const { return window_; }

  ~DunstPeer() {
    if (bus_ != nullptr) g_object_unref(bus_);
    stop_child(dunst_);
    stop_child(bus_daemon_);
  }

 private:
  std::string start_bus() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    bus_daemon_ = fork();
    if (bus_daemon_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDERR_FILENO);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    return address;
  }

  bool has_owner() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  pid_t bus_daemon_ = -1;
  pid_t dunst_ = -1;
  GDBusConnection* bus_ = nullptr;
  Window window_ = 0;
};

// One timed showing: `send` starts it, the window's mapping ends it; then waits for the window
// to close by itself. Nothing when either does not happen.
template <class Send>
std::optional<double> time_to_map(Display* display, Window window, Send send, const char* what, int i) {
  const auto start = Clock::now();
  send();
  if (!wait_state(display, window, IsViewable)) {
    std::fprintf(stderr, "%s %d: the window did not show\n", what, i);
    return std::nullopt;
  }
  const double ms = since_ms(start);
  if (!wait_state(display, window, IsUnmapped)) {
    std::fprintf(stderr, "%s %d: the window did not close by itself\n", what, i);
    return std::nullopt;
  }
  return ms;
}

void print_figures(const char* what, const std::vector<double>& ms) {
  std::printf("%s: %zu notices, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, ms.size(),
              percentile(ms, 0.50), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

// Measures one QuenlowView program: its card and, alternating with it, the peer.
bool measure_view(const std::string& view, int notices, ui_test::FakeService& service,
                  Display* display, const fixtures::TempDir& home, DunstPeer* peer,
                  std::vector<double>& card, std::vector<double>& dunst) {
  const std::string runtime = (home / "run").string();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    execl(view.c_str(), view.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  service.accept();
  (void)service.read();  // the locale request
  bool ok = true;
  std::optional<Window> popup = find_window({"--name", "^Notification$"});
  if (!popup) {
    std::fprintf(stderr, "no pop-up window\n");
    ok = false;
  }
  // The page hides the window once it has loaded: give it time to be ready.
  if (ok) std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int i = 0; ok && i < notices; ++i) {
    ui::AlertDisplayInfo alert;
    alert.set_incident_id("bench-" + std::to_string(i));
    alert.set_product_type(2);
    alert.set_company_name("Corvantis");
    alert.set_message_title(TITLE);
    alert.set_message_body(BODY);
    alert.set_popup_placement(2);
    alert.set_auto_dismiss_enabled(true);
    alert.set_auto_dismiss_seconds(1);
    std::optional<double> ms = time_to_map(
        display, *popup,
        [&] { service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert); }, "notice", i);
    if (!ms) {
      ok = false;
      break;
    }
    card.push_back(*ms);
    if (peer != nullptr) {
      ms = time_to_map(display, peer->window(), [&] { peer->notify(); }, "dunst notice", i);
      if (!ms) {
        ok = false;
        break;
      }
      dunst.push_back(*ms);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  service.close_connection();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int notices = argc > 1 ? std::atoi(argv[1]) : 100;
  std::vector<std::string> views;
  for (int i = 2; i < argc; ++i) views.emplace_back(argv[i]);
  if (views.empty()) views.emplace_back(QUENLOWVIEW_PATH);

  fixtures::XSession x;
  x.export_environment();
  fixtures::TempDir home("quenlow-bench-home");
  const std::string runtime = (home / "run").string();
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);

  Display* display = XOpenDisplay(x.display().c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  DunstPeer dunst;
  const std::string skipped = dunst.start(home.path());
  DunstPeer* peer = skipped.empty() ? &dunst : nullptr;
  if (peer == nullptr) std::printf("dunst peer skipped: %s\n", skipped.c_str());

  ui_test::FakeService service;
  bool all = true;
  for (const std::string& view : views) {
    std::vector<double> card, peer_ms;
    all = measure_view(view, notices, service, display, home, peer, card, peer_ms) && all;
    if (views.size() > 1) std::printf("%s\n", view.c_str());
    if (card.empty()) continue;
    print_figures("notice frame to card mapped", card);
    if (peer_ms.empty()) continue;
    print_figures("dunst: Notify call to window mapped", peer_ms);
    std::printf("card / dunst: p50 %.2fx, p99 %.2fx\n", percentile(card, 0.50) / percentile(peer_ms, 0.50),
                percentile(card, 0.99) / percentile(peer_ms, 0.99));
  }
  XCloseDisplay(display);
  return all ? 0 : 1;
}
