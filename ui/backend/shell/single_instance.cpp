// The per-user single-instance lock.
#include "ui/backend/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace shell {

namespace {

// Bounds the whole message: sixteen full 4096-byte reads make exactly 65536 bytes and still pass,
// one byte more drops the message.
constexpr std::size_t MAX_LAUNCH_MESSAGE = 64 * 1024;
// Limits a single poll, not a whole exchange: read_launch starts it afresh for each chunk, and a
// later copy waits this long for its message to be taken.
constexpr int READ_TIMEOUT_MS = 2000;

base::Error sys_error(const std::string& what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A folder that exists, is a real folder (not a link), belongs to us and is closed to others.
bool private_dir(const std::string& dir) {
  struct stat st {};
  // lstat looks at the path itself, so a link to a folder shows up as a link and fails S_ISDIR;
  // stat would follow it.
  if (lstat(dir.c_str(), &st) != 0) return false;
  // The mask picks the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 0050 and
  // is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

base::Result<int> make_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("socket");
  return fd;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the terminating NUL: with a
  // 108-byte sun_path, 107 characters is the longest path.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The kernel supplies these credentials, not the peer. Both ends ask: the later copy before it
// sends its arguments, the running copy before it reads them. A failed lookup counts as a
// stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; without it SIGPIPE would by
    // default end the process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one launch message (JSON, ended by the peer's shutdown), bounded in size and time.
std::optional<InstanceLaunch> read_launch(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, READ_TIMEOUT_MS);
    if (r < 0 && errno == EINTR) continue;
    // On a timeout the part read so far is dropped, so a message cut short is never parsed.
    if (r <= 0) return std::nullopt;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > MAX_LAUNCH_MESSAGE) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // With exceptions off, malformed or empty text gives a discarded value, which is not an object
  // and fails the next check.
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  InstanceLaunch launch;
  if (auto it = doc.find("args"); it != doc.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) launch.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = doc.find("cwd"); it != doc.end() && it->is_string()) launch.cwd = it->get<std::string>();
  return launch;
}

}  // namespace

std::string single_instance_socket_name(const std::string& identifier) {
  std::string name = identifier;
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return name + "_si.sock";
}

base::Result<std::string> single_instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/' && private_dir(runtime)) {
    return std::string(runtime);
  }
  std::string dir = fmt::format("/tmp/quenlow-{}", geteuid());
  // EEXIST is normal, since an earlier run leaves the folder behind; the check below then decides
  // whether that folder can be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(fmt::format("mkdir {}", dir));
  if (!private_dir(dir)) {
    return base::Error(base::Code::PermissionDenied,
                       fmt::format("{} is not a private folder of this user", dir));
  }
  return dir;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::string& identifier, const InstanceLaunch& launch,
    std::function<void(const InstanceLaunch&)> on_launch, Role* role) {
  ASSIGN_OR_RETURN(std::string dir, single_instance_dir());
  std::string path = dir + "/" + single_instance_socket_name(identifier);
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return base::Error("single-instance socket path too long");

  // Only losing the bind to another copy starts a new round; every other path returns.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A running copy: hand over and end.
    ASSIGN_OR_RETURN(int client, make_socket());
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_us(client)) {
        close(client);
        return base::Error(base::Code::PermissionDenied,
                           "the single-instance socket belongs to another user");
      }
      nlohmann::json message{{"args", launch.args}, {"cwd", launch.cwd}};
      // Arguments and folder names may hold bytes that are not UTF-8; dump would throw on them by
      // default, here they become replacement characters.
      bool sent = write_all(client, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      // This half-close is the end mark read_launch waits for; without it the reader would time
      // out and drop the message.
      shutdown(client, SHUT_WR);
      // Wait for the running copy to take the message (it closes when it has read it).
      pollfd p{client, POLLIN, 0};
      (void)poll(&p, 1, READ_TIMEOUT_MS);
      close(client);
      if (!sent) return sys_error("single-instance hand-over");
      *role = Role::Secondary;
      // Success with a null pointer: callers tell the two outcomes apart by the role.
      return std::unique_ptr<SingleInstance>();
    }
    close(client);

    // No copy listens: remove a stale socket of ours, then listen.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        return base::Error(base::Code::PermissionDenied,
                           fmt::format("{} is in the way of the single-instance socket", path));
      }
      // bind fails with EADDRINUSE on any existing path, even one nobody listens on, so the
      // leftover file has to go first.
      unlink(path.c_str());
    }
    ASSIGN_OR_RETURN(int server, make_socket());
    // Masking 0177 from 0777 creates the socket file as 0600. The umask belongs to the whole
    // process, so it is put back right after bind.
    mode_t old = umask(0177);
    int bound = bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0) {
      close(server);
      if (errno == EADDRINUSE) continue;  // another copy won the race: connect to it
      return sys_error("bind single-instance socket");
    }
    if (listen(server, 8) != 0) {
      close(server);
      return sys_error("listen on single-instance socket");
    }
    std::unique_ptr<SingleInstance> lock(new SingleInstance());
    lock->path_ = path;
    lock->fd_ = server;
    lock->on_launch_ = std::move(on_launch);
    if (pipe2(lock->wake_, O_CLOEXEC) != 0) return sys_error("pipe");
    // Started last, because serve reads the fields set above without a lock. The raw pointer stays
    // valid when the unique_ptr moves, and the destructor joins the thread before the object goes.
    lock->thread_ = std::make_unique<std::thread>([l = lock.get()]() { l->serve(); });
    *role = Role::Primary;
    return lock;
  }
  return base::Error("could not take the single-instance socket");
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked before accepting, so a stop wins over connections still queued.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!peer_is_us(client)) {
      logger::write_library_log(logger::Level::Warn, "shell",
                                "Single instance: refused a connection from another user");
      close(client);
      continue;
    }
    auto launch = read_launch(client);
    // Closing before the callback releases the later copy, which polls for this, however long
    // on_launch_ takes.
    close(client);
    if (launch && on_launch_) on_launch_(*launch);
  }
}

// The wake byte ends the poll in serve, and the join comes before any descriptor is closed, so the
// thread never polls a closed or reused one. The join also means on_launch must not destroy the
// lock from its own thread.
SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_ && thread_->joinable()) thread_->join();
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace shell
