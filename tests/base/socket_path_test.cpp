// Runs under quenlow_isolated_root: /Library here is a private, empty folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "ipc_test_util.h"

namespace {

using foundation_test::mode_of;

// Checks the socket paths and the folder that asking for one creates, on the real file system
// below /Library. The tests do not clean up: the first expects no Application Support folder, and
// the last needs the Quenlow name still free.
const std::string IPC_DIR = "/Library/Application Support/Corvantis/Quenlow/IPC";

TEST(SocketPathTest, NamesEachEndpointAndCreatesTheFolder) {
  // Stops before anything is created if the folder already exists.
  ASSERT_FALSE(std::filesystem::exists("/Library/Application Support"))
      << "not running in a private /Library";
  EXPECT_EQ(paths::ipc_socket_path(paths::EVENT_ENDPOINT_ID), IPC_DIR + "/Quenlowd-C9D5E3F7.sock");
  EXPECT_EQ(mode_of(IPC_DIR), 0755u);
  EXPECT_EQ(paths::ipc_socket_path(paths::UI_ENDPOINT_ID), IPC_DIR + "/Quenlowd-B8C4D0F2.sock");
  EXPECT_EQ(paths::ipc_socket_path(paths::VANTOR_ENDPOINT_ID),
            IPC_DIR + "/Quenlowd-A7B3C9E1.sock");
  // Nothing but the folder is created.
  EXPECT_TRUE(std::filesystem::is_empty(IPC_DIR));
}

TEST(SocketPathTest, RestoresTheFolderModeOnEveryCall) {
  paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  // Both the existing mode and the mask would give 0700 (0777 without 0077), so 0755 can only come
  // from setting the mode explicitly.
  ASSERT_EQ(::chmod(IPC_DIR.c_str(), 0700), 0);
  const mode_t old_mask = ::umask(0077);
  paths::ipc_socket_path(paths::UI_ENDPOINT_ID);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(IPC_DIR), 0755u);
}

TEST(SocketPathTest, ShortOrNonAsciiIdentifiers) {
  // Fewer than eight characters are used whole, without padding.
  EXPECT_EQ(paths::ipc_socket_path("ABC"), IPC_DIR + "/Quenlowd-ABC.sock");
  // Eight characters, not eight bytes.
  EXPECT_EQ(paths::ipc_socket_path("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz"),
            IPC_DIR + "/Quenlowd-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.sock");
}

TEST(SocketPathTest, FolderThatCannotBeCreatedIsNotAnError) {
  // A file where a parent folder should be: the path still comes back.
  std::filesystem::create_directories("/Library/Application Support/Corvantis");
  { std::FILE* f = std::fopen("/Library/Application Support/Corvantis/Quenlow", "w"); std::fclose(f); }
  // Quenlow is a plain file here, so the IPC folder below it cannot exist.
  EXPECT_EQ(paths::ipc_socket_path(paths::UI_ENDPOINT_ID), IPC_DIR + "/Quenlowd-B8C4D0F2.sock");
}

}  // namespace
