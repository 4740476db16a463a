// The menu-bar icon's visibility task and click handler.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ui/backend/app.h"

namespace tray {

inline constexpr std::chrono::seconds VISIBILITY_PERIOD{30};

// One evaluation of the visibility rule: the features under their lock, the process rule, the
// "Tray icon visibility changed" record when the result differs from the last one, and the
// icon's visibility set (on every call; a refusal is ignored).
class Visibility {
 public:
  bool apply(app::NotificationUI& state);

 private:
  bool last_ = false;  // the icon is created hidden
};

// Applies the rule every 30 seconds, the first time at once; ticks that fall due while one is
// handled late follow at once. Never ends.
boost::asio::awaitable<void> tray_visibility_task(std::shared_ptr<app::NotificationUI> state);

// What the shell reports of the icon.
enum class EventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct Event {
  EventKind kind = EventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// A click of the left or right button (press and release alike) opens the main window on its
// home tab; everything else is ignored. Returns whether the event was handled.
bool on_tray_icon_event(app::NotificationUI& state, const Event& event);

}  // namespace tray
