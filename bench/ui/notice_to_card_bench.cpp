// From the service's notice frame to the pop-up card's window mapped on screen: the real
// QuenlowView under a private X display, linked to a stand-in service on the real socket, is
// sent 100 self-dismissing notices one after another; each is timed from the frame's write to
// the pop-up's X window becoming viewable, and the card then closes itself before the next.
//
// Target: p99 under 150 ms.
//   build/<dir>/tests/fixtures/quenlow_isolated_root build/<dir>/bench/ui/notice_to_card_bench [notices]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int notices = argc > 1 ? std::atoi(argv[1]) : 100;
  fixtures::XSession x;
  x.export_environment();
  fixtures::TempDir home("quenlow-bench-home");
  const std::string runtime = (home / "run").string();
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);

  ui_test::FakeService service;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    execl(QUENLOWVIEW_PATH, QUENLOWVIEW_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  service.accept();
  (void)service.read();  // the locale request

  Display* display = XOpenDisplay(x.display().c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::string id;
  fixtures::wait_until([&] {
    id = fixtures::run_command({"xdotool", "search", "--name", "^Notification$"});
    return !id.empty();
  });
  if (id.empty()) {
    std::fprintf(stderr, "no pop-up window\n");
    return 1;
  }
  const Window popup = std::stoul(id.substr(0, id.find('\n')));
  // The page hides the window once it has loaded: give it time to be ready.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::vector<double> ms;
  for (int i = 0; i < notices; ++i) {
    ui::AlertDisplayInfo alert;
    alert.set_incident_id("bench-" + std::to_string(i));
    alert.set_product_type(2);
    alert.set_company_name("Corvantis");
    alert.set_message_title("Upload blocked");
    alert.set_message_body("A file with card numbers was blocked from upload.");
    alert.set_popup_placement(2);
    alert.set_auto_dismiss_enabled(true);
    alert.set_auto_dismiss_seconds(1);
    const auto start = Clock::now();
    service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert);
    if (!wait_state(display, popup, IsViewable)) {
      std::fprintf(stderr, "notice %d: the card did not show\n", i);
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!wait_state(display, popup, IsUnmapped)) {
      std::fprintf(stderr, "notice %d: the card did not close itself\n", i);
      break;
    }
  }
  XCloseDisplay(display);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (ms.empty()) return 1;
  std::printf("notice frame to card mapped: %zu notices, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              ms.size(), percentile(ms, 0.50), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
  return static_cast<int>(ms.size()) == notices ? 0 : 1;
}
