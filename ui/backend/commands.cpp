#include "ui/backend/commands.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/shell_hooks.h"

namespace commands {

base::Status update_tray_icon(app::NotificationUI& state, bool use_alert_icon) {
  QLOG_INFO("Updating tray icon: use_alert_icon={}", use_alert_icon);
  base::Result<mac::icon::Image> image = mac::icon::load_tray_icon_image(use_alert_icon);
  if (!image) {
    return base::Error(fmt::format("Failed to create tray icon: {}", image.error().message()));
  }
  if (!state.shell || !state.shell->has_tray_icon(app::TRAY_ICON_ID)) {
    QLOG_WARN("Tray icon not found, skipping update");
    return {};
  }
  if (base::Status s = state.shell->set_tray_image(app::TRAY_ICON_ID, *image); !s) {
    return base::Error(fmt::format("Failed to set tray icon: {}", s.error().message()));
  }
  QLOG_INFO("Tray icon updated successfully");
  return {};
}

}  // namespace commands
