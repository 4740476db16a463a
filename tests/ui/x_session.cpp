#include "tests/ui/x_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixtures {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1, int stdout_fd = -1) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(stdout_fd >= 0 ? stdout_fd : devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool with_display(const std::string& name, const std::function<bool(Display*)>& fn) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  bool ok = fn(d);
  XCloseDisplay(d);
  return ok;
}

bool selection_owned(const std::string& display, const char* selection) {
  return with_display(display, [&](Display* d) {
    return XGetSelectionOwner(d, XInternAtom(d, selection, False)) != 0;
  });
}

bool root_has_property(const std::string& display, const char* property) {
  return with_display(display, [&](Display* d) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 1, False,
                                AnyPropertyType, &type, &format, &n, &after, &data);
    if (data != nullptr) XFree(data);
    return rc == Success && type != 0;
  });
}

// A free display number, searched from a random point of a high range, so that neither a retry
// nor another run meets the number that just clashed.
int pick_display(std::string* skipped) {
  static std::mt19937 random{std::random_device{}()};
  constexpr int FIRST = 100;
  constexpr int COUNT = 900;
  const int start = std::uniform_int_distribution<int>(0, COUNT - 1)(random);
  for (int i = 0; i < COUNT; ++i) {
    const int n = FIRST + (start + i) % COUNT;
    std::string why = display_taken(n);
    if (why.empty()) return n;
    if (skipped->size() < 400) *skipped += "; :" + std::to_string(n) + " skipped: " + why;
  }
  throw std::runtime_error("no free X display number between :100 and :999" + *skipped);
}

}  // namespace

// Why display number `n` cannot be used here, or "" when it is free. Besides the lock and socket
// files, the abstract socket counts: its namespace is shared with X servers in other mount
// namespaces (other test runs under a private /tmp), whose files this process cannot see; a
// server started on such a number would leave clients talking to the other one.
std::string display_taken(int n) {
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  if (access(lock.c_str(), F_OK) == 0) return "its lock file " + lock + " exists";
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  if (access(name.c_str(), F_OK) == 0) return "its socket file " + name + " exists";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket to probe it";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  const int err = errno;
  close(fd);
  if (rc != 0) return "its abstract socket @" + name + " is in use (" + std::strerror(err) + ")";
  return {};
}

XSession::XSession() {
  // A slow or failed start (a display number taken at the same moment by another run, a window
  // manager that did not come up) is retried on another display: on a busy machine shared by
  // several test runs, twice in a row happens. The failure names every attempt.
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      failures += (failures.empty() ? "" : " | ") + std::string("attempt ") + std::to_string(attempt + 1) +
                  ": " + e.what();
      stop();
    }
  }
  throw std::runtime_error(failures);
}

void XSession::start() {
  std::string skipped;
  const int number = pick_display(&skipped);
  display_ = ":" + std::to_string(number);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // With a display given, -displayfd tells when the server is ready to take connections.
  const pid_t xvfb = spawn({"Xvfb", display_, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            "1280x1024x24", "-nolisten", "tcp", "+extension", "Composite"},
                           fds[1]);
  children_.push_back(xvfb);
  close(fds[1]);
  std::string ready;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') ready += c;
  close(fds[0]);
  if (ready != std::to_string(number)) {
    int status = 0;
    const bool ended = waitpid(xvfb, &status, WNOHANG) == xvfb;
    if (ended) children_.pop_back();
    throw std::runtime_error("Xvfb did not start on " + display_ +
                             (ended ? " (it exited with status " + std::to_string(WEXITSTATUS(status)) +
                                          ", the number was probably taken meanwhile)"
                                    : " (it reported \"" + ready + "\")") +
                             skipped);
  }
  export_environment();
  pid_t wm = spawn({"openbox", "--sm-disable"});
  children_.push_back(wm);
  bool wm_exited = false;
  const bool came = until([&] {
    if (root_has_property(display_, "_NET_SUPPORTING_WM_CHECK")) return true;
    wm_exited = waitpid(wm, nullptr, WNOHANG) == wm;
    return wm_exited;
  });
  if (!came || wm_exited || !root_has_property(display_, "_NET_SUPPORTING_WM_CHECK"))
    throw std::runtime_error("openbox did not start on " + display_ +
                             (wm_exited ? " (it exited: another X server may answer on this number)"
                                        : " (no _NET_SUPPORTING_WM_CHECK on the root window after 30 s)") +
                             skipped);
  children_.push_back(spawn({"xcompmgr", "-n"}));
  if (!until([&] { return selection_owned(display_, "_NET_WM_CM_S0"); }))
    throw std::runtime_error("xcompmgr did not start on " + display_ +
                             " (no owner of _NET_WM_CM_S0 after 30 s)" + skipped);
}

void XSession::stop() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    kill(*it, SIGTERM);
    waitpid(*it, nullptr, 0);
  }
  children_.clear();
}

XSession::~XSession() { stop(); }

void XSession::export_environment() const {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

std::string run_command(const std::vector<std::string>& argv, int* exit_status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, -1, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string xwininfo_field(unsigned long window, const std::string& field) {
  std::istringstream in(run_command({"xwininfo", "-id", std::to_string(window)}));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    if (key == field) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return {};
}

bool screenshot(const std::filesystem::path& file) {
  int status = -1;
  run_command({"import", "-window", "root", file.string()}, &status);
  return status == 0;
}

}  // namespace fixtures
