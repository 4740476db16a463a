/*
 * Finds a language tag by asking an external preferences tool, then the LANG variable, then
 * settling for a fixed tag. The tool's output comes back through a pipe, is made valid UTF-8,
 * trimmed and given hyphens for underscores. A step that fails is not reported to the caller; it
 * only lets the next one run.
 */
#include "ui/backend/platform/mac/locale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "base/paths.h"
#include "logger/logger.h"

extern char** environ;

namespace mac::locale {

namespace {

// Runs `tool read -g AppleLocale`; its standard output when it exits with status 0.
std::optional<std::string> read_tool(const std::string& tool) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {tool.c_str(), "read", "-g", "AppleLocale", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end before reading, or the loop below would never see end
  // of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so a child with much output cannot block on a full
  // pipe while the parent waits for it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string detect_system_locale_with(const std::string& tool) {
  if (auto out = read_tool(tool)) {
    std::string tag = trim(text::utf8_lossy(*out));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (!tag.empty()) {
      QLOG_INFO("Detected system locale: {}", tag);
      return tag;
    }
  }
  if (const char* lang = std::getenv("LANG"); lang != nullptr && text::utf8_lossy(lang) == lang) {
    std::string value = lang;
    // "fr_FR.UTF-8" becomes "fr_FR" here and "fr-FR" below; without a dot, find gives npos and the
    // whole value is kept.
    std::string tag = value.substr(0, value.find('.'));
    std::replace(tag.begin(), tag.end(), '_', '-');
    QLOG_INFO("Detected system locale from LANG: {}", tag);
    return tag;
  }
  QLOG_WARN("macOS locale detection failed, falling back to en-US");
  return "en-US";
}

std::string detect_system_locale() { return detect_system_locale_with(LOCALE_TOOL); }

}  // namespace mac::locale
