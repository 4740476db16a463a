// The program's presence among the running applications (the Dock on the system this program
// was first written for). Linux desktops have no per-application activation policy, so the
// policy is kept here, logged, and read back by whoever needs it.
#pragma once

namespace mac::icon {

enum class ActivationPolicy { Regular = 0, Accessory = 1 };

// Regular (visible) or Accessory (hidden); logs "Set app activation policy to ...". Main thread.
void set_dock_icon_visible(bool visible);
ActivationPolicy activation_policy();

}  // namespace mac::icon
