// Socket endpoints: the listening side with its file mode, and the client side with its owner
// check.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/ipc_client.h"

namespace ipc_client {
namespace {

using stream_protocol = asio::local::stream_protocol;

// Takes the errno value as an argument so that a caller can save it before cleanup calls overwrite
// it.
base::Error errno_error(int error) { return base::Error(std::generic_category().message(error)); }

// A path too long for a socket address is an error here, not an exception.
base::Result<stream_protocol::endpoint> endpoint_of(const std::string& path) {
  try {
    return stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return base::Error(e.code().message());
  }
}

}  // namespace

IpcListener::IpcListener(stream_protocol::acceptor acceptor, std::string path)
    : acceptor_(std::make_unique<stream_protocol::acceptor>(std::move(acceptor))),
      path_(std::move(path)) {}

// std::exchange leaves the source with an empty path. A plain string move promises no particular
// leftover value, and a leftover path would make the source's destructor unlink the file this
// object now owns.
IpcListener::IpcListener(IpcListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::exchange(other.path_, {})) {}

IpcListener& IpcListener::operator=(IpcListener&& other) noexcept {
  // Without this check, self-assignment would close the acceptor and delete the socket file it is
  // meant to keep.
  if (this != &other) {
    release();
    acceptor_ = std::move(other.acceptor_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

IpcListener::~IpcListener() { release(); }

// Closes the socket and removes its file. Both halves are guarded and then cleared, so a second
// call or a moved-from listener does nothing.
void IpcListener::release() {
  if (acceptor_) {
    // The error_code overload of close does not throw; this runs in the destructor and in a
    // noexcept assignment, where an exception would end the process.
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

asio::awaitable<base::Result<IpcSocket>> IpcListener::accept() {
  // Needs a live acceptor: on a moved-from listener acceptor_ is null.
  return accept(acceptor_->get_executor());
}

asio::awaitable<base::Result<IpcSocket>> IpcListener::accept(asio::any_io_executor executor) {
  boost::system::error_code ec;
  IpcSocket socket =
      co_await acceptor_->async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error(ec.message());
  co_return std::move(socket);
}

base::Result<IpcListener> create_ipc_listener(const asio::any_io_executor& executor,
                                              const std::string& path, bool world_accessible) {
  // A socket file left by an earlier run would make the bind fail.
  ::unlink(path.c_str());

  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Closes the acceptor but leaves the file alone, so the steps after a successful bind unlink it
  // themselves before calling this.
  const auto fail = [&](base::Error error) -> base::Result<IpcListener> {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::move(error).context("Failed to create incoming connection stream");
  };
  if (acceptor.open(stream_protocol(), ec)) return fail(base::Error(ec.message()));
  base::Result<stream_protocol::endpoint> endpoint = endpoint_of(path);
  if (!endpoint) return fail(std::move(endpoint).error());
  if (acceptor.bind(*endpoint, ec)) return fail(base::Error(ec.message()));
  // -1: the system's largest backlog.
  if (acceptor.listen(-1, ec)) {
    ::unlink(path.c_str());
    return fail(base::Error(ec.message()));
  }
  // bind creates the file with a mode that depends on the process umask, so the wanted mode is set
  // explicitly: 0666 for every user, 0600 for the owner alone.
  if (::chmod(path.c_str(), world_accessible ? 0666 : 0600) != 0) {
    // Saved first, because unlink and the close inside `fail` may change errno.
    const int error = errno;
    ::unlink(path.c_str());
    return fail(errno_error(error));
  }
  // From here the listener owns the file and unlinks it when destroyed.
  return IpcListener(std::move(acceptor), path);
}

// Accepts a socket owned by root, or by the same user as the folder holding it. A socket of UID
// 501 in a folder of UID 0 is refused; in a folder of UID 501 it passes.
base::Status check_socket_owner(const std::string& path) {
  struct stat socket_status {};
  if (::stat(path.c_str(), &socket_status) != 0) {
    return errno_error(errno).context(fmt::format("Failed to stat socket: {}", path));
  }
  if (socket_status.st_uid == 0) return {};

  const std::filesystem::path socket_path(path);
  if (!socket_path.has_relative_path()) {
    return base::Error("Socket path has no parent directory");
  }
  // For a bare file name the parent is empty, so the stat below fails and the check returns an
  // error.
  const std::filesystem::path parent = socket_path.parent_path();
  struct stat folder_status {};
  if (::stat(parent.c_str(), &folder_status) != 0) {
    return errno_error(errno).context(
        fmt::format("Failed to stat socket directory: {}", parent.string()));
  }
  if (socket_status.st_uid != folder_status.st_uid) {
    return base::Error(fmt::format(
        "IPC socket '{}' is owned by UID {} (expected root or directory owner UID {}) - "
        "possible impersonation",
        path, socket_status.st_uid, folder_status.st_uid));
  }
  return {};
}

// `path` is taken by value so that the coroutine frame holds its own copy across suspensions. The
// owner check runs before the socket is even created.
asio::awaitable<base::Result<IpcSocket>> connect(std::string path) {
  CO_TRY(check_socket_owner(path));
  base::Result<stream_protocol::endpoint> endpoint = endpoint_of(path);
  if (!endpoint) co_return std::move(endpoint).error().context("Failed to connect to IPC service");
  IpcSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error(ec.message()).context("Failed to connect to IPC service");
  co_return std::move(socket);
}

}  // namespace ipc_client
