// Whether the menu-bar icon should show, from the agent's feature bits and the processes that
// run: with a feature bit set it hides exactly while the secure-access agent runs without the
// VPN client.
#pragma once

#include <cstdint>
#include <string_view>

namespace process_util {

inline constexpr std::string_view AGENT_PROCESS_NAME = "Skyloom Agent";
inline constexpr std::string_view VPN_PROCESS_NAME = "Gatewarden";

// Bits 1 and 2 count; with both clear the answer is false without looking at processes.
bool should_show_tray_icon(std::int32_t features);

// Whether some process's name (its kernel command name, /proc/<pid>/comm) equals `name`,
// ignoring ASCII letter case.
bool process_running(std::string_view name);

}  // namespace process_util
