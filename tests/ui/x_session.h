// A private X display for desktop tests: Xvfb on a display number it picks itself (so parallel
// test runs never collide), the openbox window manager and the xcompmgr compositor (needed for
// transparent windows). Everything is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Runs a command (argv[0] looked up on PATH) with DISPLAY set, returning its standard output, or
// "" when it fails.
std::string run_command(const std::vector<std::string>& argv, int* exit_status = nullptr);

// Polls `condition` every 50 ms until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Fields of `xwininfo -id {window}`: "Width", "Height", "Absolute upper-left X", "Map State", ...
std::string xwininfo_field(unsigned long window, const std::string& field);

// A screenshot of the whole display as PNG (ImageMagick's import); false when it fails.
bool screenshot(const std::filesystem::path& file);

}  // namespace fixtures
