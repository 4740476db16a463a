#include "ui/backend/platform/mac/icon.h"

#include <atomic>

#include "logger/logger.h"

namespace mac::icon {

namespace {
std::atomic<ActivationPolicy> policy{ActivationPolicy::Regular};
}

void set_dock_icon_visible(bool visible) {
  policy = visible ? ActivationPolicy::Regular : ActivationPolicy::Accessory;
  QLOG_INFO("Set app activation policy to {} (Dock icon {})", visible ? "Regular" : "Accessory",
            visible ? "visible" : "hidden");
}

ActivationPolicy activation_policy() { return policy; }

}  // namespace mac::icon
