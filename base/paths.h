// Where the two programs keep their files.
//
// The system product folder belongs to the service (logs, dumps, sockets, assets, database); the
// per-user one below the user's home folder holds only the desktop program's own log and dump.
// Everything here is path arithmetic, except `ipc_socket_path`, which makes sure the socket
// folder exists with the right mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace paths {

// Program names: the service's name also prefixes every socket file.
inline constexpr std::string_view SERVICE_PROGRAM_NAME = "Quenlowd";
inline constexpr std::string_view UI_PROGRAM_NAME = "QuenlowView";

// Folders inside the product folders.
inline constexpr std::string_view LOGS_FOLDER = "Logs";      // system and per-user
inline constexpr std::string_view DUMPS_FOLDER = "Dumps";    // system and per-user
inline constexpr std::string_view IPC_FOLDER = "IPC";        // system only
inline constexpr std::string_view ASSETS_FOLDER = "Assets";  // system only
inline constexpr std::string_view DATA_FOLDER = "Data";      // system only

// Stands in for the home folder when HOME is unset or not valid UTF-8.
inline constexpr std::string_view SHARED_USERS_DIR = "/Users/Shared";

// Endpoint identifiers of the three sockets; only the first 8 characters enter the file name.
inline constexpr std::string_view UI_ENDPOINT_ID = "B8C4D0F2-6G3E-5B9C-0D4F-2E8G7B5C9F3D";
inline constexpr std::string_view VANTOR_ENDPOINT_ID = "A7B3C9E1-5F2D-4A8B-9C3E-1D7F6A4B8E2C";
inline constexpr std::string_view EVENT_ENDPOINT_ID = "C9D5E3F7-8H4I-6C0D-1E5G-3F9H8C6D0F4E";

// "$HOME/Library/Application Support/Corvantis/Quenlow" when `user` is set, else
// "/Library/Application Support/Corvantis/Quenlow".
std::filesystem::path base_dir(bool user);

// The system product folder's "Assets".
std::filesystem::path assets_dir();

// base_dir(user) / "Dumps" / "{program}.dmp".
std::filesystem::path dump_file_path(bool user, std::string_view program);
std::filesystem::path service_dump_file_path();  // system folder, Quenlowd.dmp
std::filesystem::path ui_dump_file_path();       // per-user folder, QuenlowView.dmp

// Turns an image reference (a bare name, a path or a URL-like text ending in a name) into the
// path of that file directly inside the Assets folder. Every folder part is dropped; a reference
// without a usable last component (empty, "/", ".", ending in "..", or containing ":") yields "".
std::string asset_file_path(std::string reference);

// The socket file of an endpoint: "{Quenlowd}-{first 8 characters}.sock" in the system folder's
// "IPC". Creates the folder (and its parents) and sets its mode to 0755 on every call; failures
// there are ignored and surface later as bind or connect errors.
std::string ipc_socket_path(std::string_view endpoint_id);

}  // namespace paths
