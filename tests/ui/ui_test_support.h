// What the desktop program's tests share: a shell that records what the parts ask of it (the
// events a listening page receives, the menu-bar icon's state, main-window requests), a log
// file read back, and polling for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "tests/fixtures/polling.h"
#include "tests/fixtures/temp_dir.h"
#include "ui/backend/app.h"
#include "ui/backend/shell_hooks.h"

namespace ui_test {

struct RecordedEvent {
  std::string name;
  std::string payload;  // the JSON value as the page receives it
};

class RecordingShell : public app::ShellHooks {
 public:
  base::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (refuse_emit) return base::Error("page refused the event");
    events_.push_back({std::string(event), payload.dump()});
    return {};
  }
  bool has_tray_icon(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return tray_exists && id == app::TRAY_ICON_ID;
  }
  base::Status set_tray_visible(std::string_view id, bool visible) override {
    std::lock_guard lock(mutex_);
    if (!tray_exists || id != app::TRAY_ICON_ID) return base::Error(base::Code::NotFound, "no icon");
    tray_visible = visible;
    ++visibility_calls;
    return {};
  }
  base::Status set_tray_image(std::string_view id, const mac::icon::Image& image) override {
    std::lock_guard lock(mutex_);
    if (!tray_exists || id != app::TRAY_ICON_ID) return base::Error(base::Code::NotFound, "no icon");
    tray_image = image;
    return {};
  }
  void show_main_app_window_home() override {
    std::lock_guard lock(mutex_);
    ++home_requests;
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Set by tests before use, read after.
  bool tray_exists = true;
  bool refuse_emit = false;
  std::optional<bool> tray_visible;
  int visibility_calls = 0;
  std::optional<mac::icon::Image> tray_image;
  int home_requests = 0;

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// A state as the set-up builds it (without the shell), with the translation table of `tag`.
inline std::shared_ptr<app::NotificationUI> make_state(std::shared_ptr<RecordingShell> shell,
                                                       const std::string& tag = "en-US") {
  auto state = std::make_shared<app::NotificationUI>();
  state->shell = std::move(shell);
  state->locale = tag;
  state->translations = view_main::load_translations(tag);
  return state;
}

// One log file per test process, read back from where a test began.
class LogFile {
 public:
  static LogFile& instance() {
    static LogFile log;
    return log;
  }
  // Everything logged since the last `mark`.
  std::string since_mark() {
    logger::flush();
    return fixtures::read_file(path()).substr(mark_);
  }
  void mark() {
    logger::flush();
    mark_ = fixtures::read_file(path()).size();
  }
  [[nodiscard]] std::filesystem::path path() const { return dir_ / "QuenlowView.log"; }

 private:
  LogFile() {
    EXPECT_TRUE(logger::init(path().string(), 1, 1u << 30, logger::Level::Debug).has_value());
  }
  fixtures::TempDir dir_{"quenlow-ui-log"};
  std::size_t mark_ = 0;
};

using fixtures::count_of;

}  // namespace ui_test
