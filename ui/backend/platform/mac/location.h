// The computer's location-services permission, behind a small provider layer.
//
// The pages show a banner about the permission and offer to open the system's settings for it.
// A provider answers whether the permission service exists on this system, creates a fresh
// manager per query and releases it afterwards. This desktop has no location permission for
// what the pages use, so the built-in provider reports the service as not available; tests
// install one of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mac::location {

// One manager instance: its authorisation status and the one-time request.
class Manager {
 public:
  virtual ~Manager() = default;  // releases the instance
  virtual std::int32_t authorization_status() = 0;
  virtual void request_when_in_use_authorization() = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the manager class exists in this process.
  virtual bool available() = 0;
  // A new instance, or null when the class gives none.
  virtual std::unique_ptr<Manager> create() = 0;
};

// The provider in use (the built-in one until another is installed). Any thread.
std::shared_ptr<Provider> provider();
void set_provider(std::shared_ptr<Provider> provider);

// The settings tool and the address of the location privacy pane it is given. No tool is
// known on this desktop unless one is configured at build time.
inline constexpr std::string_view LOCATION_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";
std::string settings_tool();

// 1 "restricted", 2 "denied", 3 and 4 "allowed", anything else "not_determined".
std::string_view status_name(std::int32_t status);

// The current status text. Errors: "CLLocationManager class not available",
// "Failed to create CLLocationManager".
base::Result<std::string> location_status();

// Asks for the permission once and returns the status read right after (same errors).
base::Result<std::string> request_location_permission();

// Starts `tool` with the settings address as its only argument, without waiting; a failure to
// start is ignored. The child is reaped when it ends. An empty tool opens nothing.
void open_location_settings(const std::string& tool = settings_tool());

}  // namespace mac::location
