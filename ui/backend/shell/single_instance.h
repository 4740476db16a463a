// One running copy per user: the first copy listens on a local socket; a later copy hands its
// arguments and working folder to it and ends.
//
// The socket lies in a folder only this user can enter: $XDG_RUNTIME_DIR when it is set and
// ours, else "/tmp/quenlow-{uid}" (created 0700 and checked: ours, a real folder, no access for
// others). Its name comes from the application identifier: every "." and "-" becomes "_",
// followed by "_si.sock". A connection is taken only from a peer of the same user, and a socket
// file left by a copy that died is removed only when it is ours.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace shell {

struct InstanceLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// "com_notification_app_si.sock" for "com.notification.app".
std::string single_instance_socket_name(const std::string& identifier);
// The folder the socket goes in (created when needed).
base::Result<std::string> single_instance_dir();

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  // Primary: this copy now listens and `on_launch` is called (on a thread of the lock) for every
  // later copy. Secondary: another copy of this user runs and has received `launch`.
  static base::Result<std::unique_ptr<SingleInstance>> acquire(
      const std::string& identifier, const InstanceLaunch& launch,
      std::function<void(const InstanceLaunch&)> on_launch, Role* role);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  SingleInstance() = default;
  void serve();
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(const InstanceLaunch&)> on_launch_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace shell
