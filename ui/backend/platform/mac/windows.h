// The native side of the program's windows: the window behaviours the pop-up and the main window
// ask for, kept as one record per window whose setters apply the X11/GTK equivalents and whose
// getters read them back.
//
//   collection behaviour bit 0 (join all workspaces)  -> sticky on every workspace
//   bits 4 and 6 (stationary, outside window cycling) -> skip taskbar and pager
//   other bits (full-screen auxiliary, all apps)      -> kept in the record only
//   style-mask bit 0x80 (non-activating panel)        -> no focus on map, utility type
//   level 3 (floating)                                -> kept above
//   make key and order front / activate               -> present with the X server's time
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/backend/shell/shell.h"

namespace mac::windows {

inline constexpr std::uint64_t COLLECTION_CAN_JOIN_ALL_SPACES = 1ULL << 0;
inline constexpr std::uint64_t COLLECTION_STATIONARY = 1ULL << 4;
inline constexpr std::uint64_t COLLECTION_IGNORES_CYCLE = 1ULL << 6;
inline constexpr std::uint64_t COLLECTION_FULL_SCREEN_AUXILIARY = 1ULL << 8;
inline constexpr std::uint64_t COLLECTION_CAN_JOIN_ALL_APPLICATIONS = 1ULL << 18;
inline constexpr std::uint64_t STYLE_NONACTIVATING_PANEL = 0x80;
inline constexpr std::int64_t FLOATING_WINDOW_LEVEL = 3;
inline constexpr std::int64_t NORMAL_WINDOW_LEVEL = 0;

// One shell window's native record. Use on the main thread only.
class NativeWindow {
 public:
  explicit NativeWindow(shell::Window window) : window_(std::move(window)) {}

  void set_collection_behavior(std::uint64_t bits);
  [[nodiscard]] std::uint64_t collection_behavior() const;
  void set_style_mask(std::uint64_t mask);
  [[nodiscard]] std::uint64_t style_mask() const;
  void set_level(std::int64_t level);
  [[nodiscard]] std::int64_t level() const;
  void make_key_and_order_front();

  [[nodiscard]] const shell::Window& window() const { return window_; }

 private:
  shell::Window window_;
};

// The native record of a shell window, or none (logged) when the window has no native window.
std::optional<NativeWindow> ns_window_handle(const shell::Window& window);

// Makes the program a regular application and brings the window forward. Main thread.
void activate_app_window(const shell::Window& window);

}  // namespace mac::windows
