// Page-command bodies shared with other parts of the program.
#pragma once

#include "base/error.h"
#include "ui/backend/app.h"

namespace commands {

// Switches the menu-bar icon to its alert (true) or normal image; its visibility stays as it
// is. Errors: "Failed to create tray icon: {}", "Failed to set tray icon: {}". A missing icon is
// a WARN and success.
base::Status update_tray_icon(app::NotificationUI& state, bool use_alert_icon);

}  // namespace commands
