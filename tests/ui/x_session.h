// A private X display for desktop tests: Xvfb on a free display number picked from a random
// point of a high range (lock file, socket file and abstract socket all checked, so parallel
// test runs, also those in other mount namespaces, do not collide), the openbox window manager
// and the xcompmgr compositor (needed for transparent windows). Everything is stopped when the
// object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/polling.h"

namespace fixtures {

class XSession {
 public:
  // Throws std::runtime_error when the display, the window manager or the compositor does not
  // come up.
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // ":N".
  [[nodiscard]] const std::string& display() const { return display_; }
  // Sets DISPLAY (and the variables that keep GTK off the accessibility bus) in this process.
  void export_environment() const;

 private:
  void start();  // throws
  void stop();
  std::string display_;
  std::vector<pid_t> children_;  // compositor, window manager, Xvfb: stopped in reverse
};

// Why X display number `n` cannot be used by a new server here ("" when it is free): its lock
// file, its socket file or its abstract socket (shared with other mount namespaces) is taken.
std::string display_taken(int n);

// Runs a command (argv[0] looked up on PATH) with DISPLAY set, returning its standard output, or
// "" when it fails.
std::string run_command(const std::vector<std::string>& argv, int* exit_status = nullptr);

// Fields of `xwininfo -id {window}`: "Width", "Height", "Absolute upper-left X", "Map State", ...
std::string xwininfo_field(unsigned long window, const std::string& field);

// A screenshot of the whole display as PNG (ImageMagick's import); false when it fails.
bool screenshot(const std::filesystem::path& file);

}  // namespace fixtures
