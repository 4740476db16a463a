#include "tests/ui/x_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

}  // namespace

XSession::XSession() {
  // A slow or failed start (a display number taken at the same moment by another run, a window
  // manager that did not come up) is retried on a fresh display: on a busy machine shared by
  // several test runs, twice in a row happens.
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      failure = e.what();
      stop();
    }
  }
  throw std::runtime_error(failure);
}

void XSession::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  children_.push_back(spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp", "+extension", "Composite"},
                            fds[1]));
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  export_environment();
  pid_t wm = spawn({"openbox", "--sm-disable"});
  children_.push_back(wm);
  if (!wait_until([&] {
        return root_has_property(display_, "_NET_SUPPORTING_WM_CHECK") || waitpid(wm, nullptr, WNOHANG) == wm;
      }) ||
      !root_has_property(display_, "_NET_SUPPORTING_WM_CHECK"))
    throw std::runtime_error("openbox did not start on " + display_);
  children_.push_back(spawn({"xcompmgr", "-n"}));
  if (!wait_until([&] { return selection_owned(display_, "_NET_WM_CM_S0"); }))
    throw std::runtime_error("xcompmgr did not start on " + display_);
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

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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
