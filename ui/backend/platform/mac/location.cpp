/*
 * Answers permission questions through a replaceable provider and launches the settings tool. Both
 * the status query and the request obtain a fresh manager from the current provider, turn its
 * number into text and release it on return. The provider pointer is the only shared state, and a
 * mutex guards it.
 */
#include "ui/backend/platform/mac/location.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"

extern char** environ;

#ifndef QUENLOW_LOCATION_SETTINGS_TOOL
#define QUENLOW_LOCATION_SETTINGS_TOOL ""
#endif

namespace mac::location {

namespace {

// No location permission service on this desktop.
class UnavailableProvider : public Provider {
 public:
  bool available() override { return false; }
  std::unique_ptr<Manager> create() override { return nullptr; }
};

std::mutex provider_mutex;
std::shared_ptr<Provider> current_provider = std::make_shared<UnavailableProvider>();

base::Result<std::unique_ptr<Manager>> create_manager() {
  // This local reference keeps the provider alive through create() even if another thread installs
  // a new one meanwhile.
  std::shared_ptr<Provider> p = provider();
  if (!p->available()) {
    QLOG_ERROR("CLLocationManager class not found");
    return base::Error(base::Code::Unavailable, "CLLocationManager class not available");
  }
  std::unique_ptr<Manager> manager = p->create();
  if (!manager) {
    QLOG_ERROR("Failed to create CLLocationManager instance");
    return base::Error(base::Code::Internal, "Failed to create CLLocationManager");
  }
  return manager;
}

}  // namespace

std::shared_ptr<Provider> provider() {
  // The lock covers only the copying of the pointer; callers use the provider without holding it.
  std::lock_guard lock(provider_mutex);
  return current_provider;
}

void set_provider(std::shared_ptr<Provider> p) {
  std::lock_guard lock(provider_mutex);
  // Null puts the built-in provider back, so current_provider is never null and create_manager can
  // use it unchecked.
  current_provider = p ? std::move(p) : std::make_shared<UnavailableProvider>();
}

std::string settings_tool() { return QUENLOW_LOCATION_SETTINGS_TOOL; }

std::string_view status_name(std::int32_t status) {
  switch (status) {
    case 1: return "restricted";
    case 2: return "denied";
    case 3:
    case 4: return "allowed";
    default: return "not_determined";
  }
}

base::Result<std::string> location_status() {
  QLOG_INFO("Checking location authorization status");
  ASSIGN_OR_RETURN(std::unique_ptr<Manager> manager, create_manager());
  std::string text(status_name(manager->authorization_status()));
  QLOG_INFO("Current location status: {}", text);
  return text;
}

base::Result<std::string> request_location_permission() {
  QLOG_INFO("Requesting location permission via CoreLocation API");
  ASSIGN_OR_RETURN(std::unique_ptr<Manager> manager, create_manager());
  manager->request_when_in_use_authorization();
  QLOG_INFO("Called requestWhenInUseAuthorization on CLLocationManager");
  // The status is read straight after the request, so an answer the user gives later is not in it.
  return std::string(status_name(manager->authorization_status()));
}

void open_location_settings(const std::string& tool) {
  QLOG_INFO("Opening macOS Location Services settings");
  if (tool.empty()) return;
  std::string address(LOCATION_SETTINGS_URL);
  // The argument array wants writable char pointers, hence the local copy of the address; the
  // array ends with a null. posix_spawn does not search PATH, so the tool must be given as a path.
  std::vector<char*> argv = {const_cast<char*>(tool.c_str()), address.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // Not waited for by the caller; a thread of its own reaps the child when it ends.
  try {
    std::thread([pid]() {
      // The pid is captured by value because this thread outlives the call; an interrupted wait is
      // retried so the child is still reaped.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until the program ends; nothing else is affected.
  }
}

}  // namespace mac::location
