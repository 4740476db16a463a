// quenlow_demo_plugin: stands in for an event plug-in and writes one experience-monitoring
// incident (a process using too much CPU) to the service's event socket, so that a freshly
// started system shows a notice. A test and demo tool, not part of the service.
//
//   quenlow_demo_plugin [--id ID] [--process NAME] [--cpu PERCENT] [--wait SECONDS]
//
// Monitoring notices go to every connected desktop program, so no user is needed. The socket is
// the one the service listens on below /Library; --wait keeps retrying while it is not there yet.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "pellis/incident.pb.h"
#include "pellis/types.pb.h"
#include "pellis/vantor/events.pb.h"
#include "tests/fixtures/desktop_client.h"

namespace {

constexpr int INCIDENT_FRAME_TYPE = 1;

int usage() {
  std::fputs("usage: quenlow_demo_plugin [--id ID] [--process NAME] [--cpu PERCENT] [--wait SECONDS]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto now = std::time(nullptr);
  std::string id = "demo-" + std::to_string(now);
  std::string process = "renderd";
  std::string cpu = "97";
  long wait_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(), 0;
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--id") {
      id = value;
    } else if (arg == "--process") {
      process = value;
    } else if (arg == "--cpu") {
      cpu = value;
    } else if (arg == "--wait") {
      char* end = nullptr;
      wait_seconds = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || wait_seconds < 0) return usage();
    } else {
      return usage();
    }
  }

  pellis::Incident incident;
  incident.set_id(id);
  incident.set_user_id("system");
  incident.set_product_type(pellis::PRODUCT_TYPE_VANTOR);
  incident.set_vantor_event_type(pellis::vantor::VANTOR_EVENT_TYPE_HIGH_CPU);
  incident.mutable_timestamp()->set_seconds(now);
  (*incident.mutable_parameters())["process_name"] = process;
  (*incident.mutable_parameters())["cpu_usage"] = cpu;

  const std::string path = paths::ipc_socket_path(paths::EVENT_ENDPOINT_ID);
  auto plugin = fixtures::DesktopClient::connect(path, std::chrono::seconds(wait_seconds));
  if (!plugin) {
    std::fprintf(stderr, "quenlow_demo_plugin: cannot connect to %s (is Quenlowd running, and are you root?)\n",
                 path.c_str());
    return 1;
  }
  if (!plugin->send(INCIDENT_FRAME_TYPE, incident.SerializeAsString())) {
    std::fprintf(stderr, "quenlow_demo_plugin: writing the incident to %s failed\n", path.c_str());
    return 1;
  }
  std::printf("Sent monitoring incident %s (%s at %s%% CPU) to %s\n", id.c_str(), process.c_str(),
              cpu.c_str(), path.c_str());
  return 0;
}
