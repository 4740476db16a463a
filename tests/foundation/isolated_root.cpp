// Runs a command with an empty, private /Library, so that tests can create the product folders
// without touching the machine's own.
//
// Usage: quenlow_isolated_root <command> [args...]   (as root)
//
// The machine may have no /Library at all, and a mount needs an existing mount point, so the
// child builds a new root instead: a tmpfs holding a bind mount of every top-level entry of "/"
// except Library (which is an empty folder of the tmpfs), inside a private mount namespace, then
// chroots into it. The parent waits and removes the empty mount point folder afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

pid_t g_child = -1;

[[noreturn]] void die(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "quenlow_isolated_root: %s %s: %s\n", what, detail.c_str(),
               std::strerror(errno));
  _exit(125);
}

void forward_signal(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

void build_root(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) die("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make private", "/");
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) die("mount tmpfs", root);

  DIR* dir = opendir("/");
  if (dir == nullptr) die("opendir", "/");
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "Library") continue;
    const std::string source = "/" + name;
    const std::string target = root + "/" + name;
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char link[PATH_MAX];
      ssize_t n = readlink(source.c_str(), link, sizeof(link) - 1);
      if (n < 0) die("readlink", source);
      link[n] = '\0';
      if (symlink(link, target.c_str()) != 0) die("symlink", target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(target.c_str(), 0755) != 0) die("mkdir", target);
    } else {
      int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) die("create", target);
      close(fd);
    }
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      die("bind", source);
    }
  }
  closedir(dir);
  if (mkdir((root + "/Library").c_str(), 0755) != 0) die("mkdir", root + "/Library");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
    return 2;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) die("getcwd");
  char root_template[] = "/tmp/quenlow-root-XXXXXX";
  if (mkdtemp(root_template) == nullptr) die("mkdtemp");
  const std::string root = root_template;

  g_child = fork();
  if (g_child < 0) die("fork");
  if (g_child == 0) {
    build_root(root);
    if (chroot(root.c_str()) != 0) die("chroot", root);
    if (chdir(cwd) != 0 && chdir("/") != 0) die("chdir", cwd);
    execvp(argv[1], argv + 1);
    die("exec", argv[1]);
  }

  signal(SIGINT, forward_signal);
  signal(SIGTERM, forward_signal);
  int status = 0;
  while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
  }
  // The tmpfs lived only in the child's namespace: here the folder is empty.
  rmdir(root.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
