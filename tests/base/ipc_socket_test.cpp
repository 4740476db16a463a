// Listeners and the owner check on real socket files in temporary folders (tests run as root,
// so ownership is set with a real chown).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/ipc_client.h"
#include "ipc_test_util.h"
#include "tests/fixtures/temp_dir.h"

namespace {

namespace asio = boost::asio;
using foundation_test::mode_of;
using foundation_test::run;
using fixtures::TempDir;

// Both rounds use the same path and start with an ordinary file there, so each one shows that a
// leftover file doesn't stop the listener from binding.
TEST(IpcListenerTest, ModesStaleFilesAndRemoval) {
  TempDir dir;
  asio::io_context io;
  for (bool world : {true, false}) {
    SCOPED_TRACE(world ? "world accessible" : "owner only");
    const std::string path = (dir.path() / "Quenlowd-TEST.sock").string();
    fixtures::write_file(path, "left over from an earlier run");
    // With the mask at zero, neither 0666 nor 0600 can come from a mask the test process
    // inherited. The old mask goes back before the first ASSERT, because a failing ASSERT leaves
    // the test at once and would otherwise leave later tests with a zero mask.
    const mode_t old_mask = ::umask(0);
    {
      base::Result<ipc_client::IpcListener> listener =
          ipc_client::create_ipc_listener(io.get_executor(), path, world);
      ::umask(old_mask);
      ASSERT_TRUE(listener.has_value()) << listener.error().chain();
      EXPECT_EQ(mode_of(path), world ? 0666u : 0600u);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mode alone would not tell a socket from the leftover regular file, so the file type is
      // checked too.
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file outlived its listener";
  }
}

// Plays both ends of one connection in a single coroutine and returns the received payload, or the
// failing step and its error text, which then shows up in the caller's EXPECT_EQ. The listener is
// held by reference and must outlive the coroutine; `run` ensures this by finishing before it
// returns.
asio::awaitable<std::string> exchange(ipc_client::IpcListener& listener, std::string path,
                                      bool own_strand = false) {
  // Connecting before accepting doesn't deadlock: the kernel queues the connection on the
  // listening socket until accept picks it up.
  base::Result<ipc_client::IpcSocket> client = co_await ipc_client::connect(path);
  if (!client) co_return "connect: " + client.error().chain();
  // (Not a ?: with a co_await in each branch: g++ 12 loses the socket that way.)
  std::optional<base::Result<ipc_client::IpcSocket>> server;
  if (own_strand) {
    // The strand wraps the executor this coroutine runs on, so work on the accepted socket is
    // still driven by the same io_context.
    server.emplace(co_await listener.accept(asio::make_strand(co_await asio::this_coro::executor)));
  } else {
    server.emplace(co_await listener.accept());
  }
  if (!*server) co_return "accept: " + server->error().chain();
  // The five-byte payload fits in the socket buffer, so the write can finish before anyone reads.
  base::Status written = co_await ipc_client::write_message(
      *client, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST, "hello");
  if (!written) co_return "write: " + written.error().chain();
  base::Result<ipc_client::IpcMessage> message = co_await ipc_client::read_message(**server);
  if (!message) co_return "read: " + message.error().chain();
  co_return message->payload;
}

TEST(IpcListenerTest, AcceptsAClientThatConnects) {
  TempDir dir;
  asio::io_context io;
  const std::string path = (dir.path() / "s.sock").string();
  base::Result<ipc_client::IpcListener> listener =
      ipc_client::create_ipc_listener(io.get_executor(), path, true);
  ASSERT_TRUE(listener.has_value()) << listener.error().chain();
  // Moving the listener keeps the file; only the last owner removes it.
  ipc_client::IpcListener moved = std::move(*listener);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(run(io, exchange(moved, path)), "hello");
  // The second exchange opens a new connection on the same listener, so accepting one client must
  // not use it up.
  EXPECT_EQ(run(io, exchange(moved, path, true)), "hello");
}

TEST(IpcListenerTest, FailuresCarryTheContext) {
  TempDir dir;
  asio::io_context io;
  const std::string missing_folder = (dir.path() / "no-such-folder" / "s.sock").string();
  // The 120-character name alone exceeds the 108 bytes Linux has for a Unix socket path, so this
  // fails for another reason than the missing folder.
  const std::string too_long = (dir.path() / std::string(120, 'x')).string();
  for (const std::string& path : {missing_folder, too_long}) {
    base::Result<ipc_client::IpcListener> listener =
        ipc_client::create_ipc_listener(io.get_executor(), path, false);
    ASSERT_FALSE(listener.has_value()) << path;
    EXPECT_EQ(listener.error().message(), "Failed to create incoming connection stream");
    // Two messages means the context plus the underlying cause. The cause isn't compared because
    // it differs between the two paths.
    EXPECT_EQ(listener.error().messages().size(), 2u) << listener.error().chain();
  }
}

// The socket gets its own "IPC" subfolder so that the folder's owner can change while the
// temporary folder above it keeps its own. Members are destroyed in reverse order, so the listener
// goes before the io_context and the folder it depends on.
class OwnerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "IPC" / "Quenlowd-TEST.sock").string();
    std::filesystem::create_directory(dir_.path() / "IPC");
    auto listener = ipc_client::create_ipc_listener(io_.get_executor(), path_, true);
    ASSERT_TRUE(listener.has_value()) << listener.error().chain();
    listener_.emplace(std::move(*listener));
  }
  // A group of -1 leaves the group unchanged. The UIDs are plain numbers to chown, so no account
  // 501 or 502 has to exist.
  void own(uid_t socket_owner, uid_t folder_owner) {
    ASSERT_EQ(::chown(path_.c_str(), socket_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown((dir_.path() / "IPC").c_str(), folder_owner, static_cast<gid_t>(-1)), 0);
  }

  TempDir dir_;
  asio::io_context io_;
  std::string path_;
  std::optional<ipc_client::IpcListener> listener_;
};

TEST_F(OwnerCheckTest, AcceptsRootOrTheFolderOwner) {
  struct Case {
    uid_t socket_owner;
    uid_t folder_owner;
  };
  // 0/501 passes only because root owns the socket, 501/501 only because the two owners match, and
  // 0/0 satisfies both rules.
  for (Case c : {Case{0, 0}, Case{0, 501}, Case{501, 501}}) {
    own(c.socket_owner, c.folder_owner);
    base::Status status = ipc_client::check_socket_owner(path_);
    // The streamed text is evaluated only if the expectation fails, so error() isn't called on a
    // successful status.
    EXPECT_TRUE(status.has_value()) << c.socket_owner << "/" << c.folder_owner << ": "
                                    << status.error().chain();
  }
  // And a connection then goes through.
  own(501, 501);
  EXPECT_EQ(run(io_, exchange(*listener_, path_)), "hello");
}

TEST_F(OwnerCheckTest, RefusesAnyOtherOwner) {
  // 501/0 shows that a root-owned folder doesn't vouch for another user's socket, and 501/502 that
  // two different ordinary users don't match.
  for (auto [socket_owner, folder_owner] : {std::pair<uid_t, uid_t>{501, 0}, {501, 502}}) {
    own(socket_owner, folder_owner);
    const std::string expected = "IPC socket '" + path_ + "' is owned by UID " +
                                 std::to_string(socket_owner) +
                                 " (expected root or directory owner UID " +
                                 std::to_string(folder_owner) + ") - possible impersonation";
    base::Status status = ipc_client::check_socket_owner(path_);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().chain(), expected);

    // The listener is still running, so getting the same text from connect shows that the owner
    // check stopped it.
    base::Result<ipc_client::IpcSocket> client = run(io_, ipc_client::connect(path_));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().chain(), expected);
  }
}

TEST_F(OwnerCheckTest, FollowsSymbolicLinks) {
  // The check looks at the file the link leads to, and at the folder the link lies in.
  const std::string link = (dir_.path() / "link.sock").string();
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  // Through its direct path this socket would pass as 501/501. Through the link it is compared as
  // 501 against 0, the owner of the temporary folder, and is refused.
  own(501, 501);  // the link's folder still belongs to root
  base::Status status = ipc_client::check_socket_owner(link);
  ASSERT_FALSE(status.has_value());
  // The link itself belongs to root, so UID 501 in the message shows that the target's owner was
  // read.
  EXPECT_NE(status.error().message().find("is owned by UID 501"), std::string::npos);
  own(0, 501);
  EXPECT_TRUE(ipc_client::check_socket_owner(link).has_value());
}

TEST_F(OwnerCheckTest, MissingSocketFailsBeforeConnecting) {
  listener_.reset();  // removes the socket file
  base::Status status = ipc_client::check_socket_owner(path_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().chain(),
            "Failed to stat socket: " + path_ + ": No such file or directory");
  base::Result<ipc_client::IpcSocket> client = run(io_, ipc_client::connect(path_));
  ASSERT_FALSE(client.has_value());
  // message() is the outer context without the system error. It names the stat step, so connect
  // gave up before trying the socket.
  EXPECT_EQ(client.error().message(), "Failed to stat socket: " + path_);
}

TEST_F(OwnerCheckTest, NobodyListening) {
  // A root-owned socket file with no listener behind it: the owner check passes, the connect
  // fails.
  const std::string dead = (dir_.path() / "IPC" / "dead.sock").string();
  {
    // A plain acceptor is used because closing it leaves the file in place, whereas an IpcListener
    // removes its file. It never calls listen, and the file is closed before the client tries it.
    asio::local::stream_protocol::acceptor acceptor(io_);
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(dead));
  }  // closed, file left behind
  base::Result<ipc_client::IpcSocket> client = run(io_, ipc_client::connect(dead));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().chain(), "Failed to connect to IPC service: Connection refused");
}

}  // namespace
