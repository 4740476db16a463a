// Parts of the desktop program that need no display: locale detection, the packaged
// configuration and the single-instance lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "logger/logger.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/ui/ui_test_support.h"
#include "ui/backend/platform/mac/locale.h"
#include "ui/backend/shell/config.h"
#include "ui/backend/shell/permissions.h"
#include "ui/backend/shell/single_instance.h"
#include "ui/backend/windows.h"

namespace {

namespace fs = std::filesystem;

// Changes an environment variable for one scope and puts the earlier state back, also when a fatal
// assertion leaves the test early. The environment belongs to the whole process, so no other
// thread should be reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change because setenv may overwrite or free the memory
    // getenv pointed to.
    if (const char* old = std::getenv(name)) old_ = old;
    // No value and an empty value are different requests: the first removes the variable, the
    // second sets it to "". The locale cases below depend on that.
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The tool's answer wins over LANG, and English is used only when LANG is not set at all.
TEST(LocaleDetection, ToolThenLangThenEnglish) {
  fixtures::TempDir dir;
  // Writes a small shell script that stands in for the system tool and returns its path. Without
  // the execute bit it could not be run.
  auto tool = [&](const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    fixtures::write_file(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p.string();
  };
  // Prints only when called with exactly these arguments; otherwise the bracket test makes the
  // script fail with no output. The blanks and the newline around the value show that the answer
  // is trimmed.
  const std::string fr = tool("fr", "[ \"$*\" = \"read -g AppleLocale\" ] && printf '  fr_FR\\n'");
  // Prints a usable locale but exits with 1, so the exit status must be what rejects it.
  const std::string failing = tool("failing", "echo en_GB; exit 1");
  // Succeeds with nothing but white space, which has to count as no answer.
  const std::string empty = tool("empty", "printf ' \\n'");
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string tool;
    std::optional<std::string> lang;
    std::string tag;
  } cases[] = {
      {fr, "de_DE.UTF-8", "fr-FR"},
      {missing, "de_DE.UTF-8", "de-DE"},
      {failing, "C", "C"},
      {empty, "pt_BR", "pt-BR"},
      {failing, "", ""},
      {failing, ".UTF-8", ""},
      {missing, std::nullopt, "en-US"},
  };
  // LANG is cut at the dot and its underscore becomes a hyphen, so de_DE.UTF-8 gives de-DE and
  // ".UTF-8" gives an empty tag. "C" passes through as it is, and a LANG that is set but empty
  // stays empty instead of becoming en-US.
  for (const Case& c : cases) {
    // Created inside the loop so that each case starts from the original LANG.
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(mac::locale::detect_system_locale_with(c.tool), c.tag) << c.tool << " LANG=" << c.lang.value_or("(unset)");
  }
}

// Pins the packaged values one by one, so a change to the configuration has to be repeated here on
// purpose.
TEST(PackagedConfiguration, KeepsItsValuesAndThePolicyInOrder) {
  auto config = shell::packaged_config();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->product_name, "Lumetra");
  EXPECT_EQ(config->version, "6.1.14");
  EXPECT_EQ(config->identifier, "com.notification.app");
  // Fatal because the first element is taken right after it.
  ASSERT_EQ(config->windows.size(), 1u);
  const shell::WindowConfig& popup = config->windows[0];
  EXPECT_EQ(popup.label, "main");
  EXPECT_EQ(popup.url, "notification.html");
  EXPECT_EQ(popup.title, "Notification");
  EXPECT_EQ(popup.width, 450);
  EXPECT_EQ(popup.height, 240);
  EXPECT_FALSE(popup.resizable);
  EXPECT_TRUE(popup.transparent);
  EXPECT_FALSE(popup.visible);
  EXPECT_FALSE(popup.decorations);
  EXPECT_TRUE(popup.always_on_top);
  EXPECT_TRUE(popup.skip_taskbar);
  EXPECT_EQ(config->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: asset://localhost https: data:; font-src 'self'; connect-src 'self'");
  ASSERT_EQ(config->capabilities.size(), 1u);
  const shell::Capability& cap = config->capabilities[0];
  EXPECT_EQ(cap.identifier, "main-capability");
  // The single pattern covers every window label, which is how "main-app" gets its rights below
  // although the configuration lists only the window "main".
  EXPECT_EQ(cap.windows, std::vector<std::string>{"*"});
  // Compared in order. Queries such as inner_size have no entry of their own and come with
  // core:default.
  EXPECT_EQ(cap.permissions,
            (std::vector<std::string>{
                "core:default", "core:window:allow-close", "core:window:allow-show",
                "core:window:allow-hide", "core:window:allow-center", "core:window:allow-set-position",
                "core:window:allow-set-size", "core:window:allow-set-focus",
                "core:window:allow-set-always-on-top", "core:window:allow-start-dragging",
                "core:webview:allow-webview-position", "core:webview:allow-webview-size",
                "core:event:default", "core:app:default"}));
  EXPECT_EQ(config->asset_scope,
            (std::vector<std::string>{"C:/ProgramData/Corvantis/Quenlow/Assets/**",
                                      "/Library/Application Support/Corvantis/Quenlow/Assets/**"}));
  // Every window operation of the page API is granted to both windows.
  for (const char* op : {"close", "show", "hide", "center", "set_position", "set_size", "set_focus",
                         "set_always_on_top", "start_dragging", "inner_size", "outer_size",
                         "outer_position", "scale_factor", "is_visible", "is_focused", "current_monitor"}) {
    EXPECT_TRUE(shell::window_op_allowed(config->capabilities, "main", op)) << op;
    EXPECT_TRUE(shell::window_op_allowed(config->capabilities, "main-app", op)) << op;
  }

  // The root must be an object, and a required key that is absent is named in the error.
  EXPECT_FALSE(shell::parse_config("[]"));
  auto missing = shell::parse_config(R"({"productName": "x", "version": "1"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "configuration: missing `identifier`");
}

// An operation needs a capability that both names the window and grants the permission. A window
// pattern may end in "*", so "probe-*" covers "probe-1".
TEST(Capabilities, AWindowGetsOnlyWhatItsCapabilitiesGrant) {
  const std::vector<shell::Capability> caps = {
      {"popup", "", {"main"}, {"core:window:allow-show", "core:window:allow-set-size"}},
      {"probes", "", {"probe-*"}, {"core:default"}},
  };
  struct Case {
    const char* label;
    const char* op;
    bool allowed;
  } cases[] = {
      {"main", "show", true},
      {"main", "set_size", true},
      {"main", "hide", false},           // not granted
      {"main", "inner_size", false},     // queries come with core:default only
      {"main-app", "show", false},       // no capability names this window
      {"probe-1", "inner_size", true},
      {"probe-1", "current_monitor", true},
      {"probe-1", "show", false},
      {"main", "set_size ", false},      // no such operation
      {"main", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::window_op_allowed(caps, c.label, c.op), c.allowed) << c.label << " " << c.op;
  }
  EXPECT_EQ(shell::permission_for_window_op("set_always_on_top"), "core:window:allow-set-always-on-top");
  // An unknown operation maps to an empty permission name; unknown and empty operations are
  // refused in the table above.
  EXPECT_EQ(shell::permission_for_window_op("eval"), "");
}

// Only the folders are created, not the files asked about, so the answers do not depend on a file
// being there.
TEST(Capabilities, AssetScopeTakesFilesBelowItsFoldersOnly) {
  fixtures::TempDir dir("quenlow-scope");
  std::filesystem::create_directories(dir.path() / "Assets" / "sub");
  std::filesystem::create_directories(dir.path() / "AssetsOther");
  // On macOS the temporary folder can lie behind a symbolic link, as /var leads to /private/var.
  // Building both the patterns and the paths from the resolved root keeps that out of the
  // comparison.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  // "**" reaches down through any number of folders, while "*" stops at a slash. The drive-letter
  // pattern matches nothing here, even for a path written directly below it.
  const std::vector<std::string> scope = {"C:/ProgramData/Assets/**", root + "/Assets/**",
                                          root + "/one/*.png"};
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {root + "/Assets/logo.png", true},
      {root + "/Assets/sub/icon.svg", true},
      {root + "/Assets", false},             // the folder itself
      {root + "/AssetsOther/logo.png", false},  // a sibling that shares the prefix
      {root + "/secret.png", false},
      {root + "/one/a.png", true},
      {root + "/one/sub/a.png", false},     // a glob's * stays within one component
      {"C:/ProgramData/Assets/logo.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::in_asset_scope(scope, c.path), c.inside) << c.path;
  EXPECT_FALSE(shell::in_asset_scope({}, root + "/Assets/logo.png"));
}

// The scope lists a folder, yet it is dropped while the protocol is disabled, so code that checks
// the scope need not look at the switch.
TEST(PackagedConfiguration, ADisabledAssetProtocolServesNothing) {
  auto config = shell::parse_config(R"({"productName": "x", "version": "1", "identifier": "a.b",
    "app": {"security": {"csp": {}, "assetProtocol": {"enable": false, "scope": ["/tmp/**"]}}}})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->asset_scope.empty());
}

TEST(SingleInstance, OneCopyPerUserAndNothingOfOthersRemoved) {
  // Dots and hyphens both become underscores, then "_si.sock" is added.
  EXPECT_EQ(shell::single_instance_socket_name("com.notification-app"), "com_notification_app_si.sock");
  fixtures::TempDir dir;
  fs::path run = dir / "run";
  fs::create_directories(run);
  // The mode is set explicitly because create_directories follows the umask, and a folder open to
  // others is turned down, as the end of this test shows.
  chmod(run.c_str(), 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  ASSERT_EQ(*shell::single_instance_dir(), run.string());

  // These are declared before the first instance, so they outlive the callback that refers to
  // them.
  std::vector<shell::InstanceLaunch> got;
  std::mutex m;
  shell::SingleInstance::Role role{};
  auto first = shell::SingleInstance::acquire(
      "test.app", {{"a"}, "/"},
      [&](const shell::InstanceLaunch& l) {
        std::lock_guard lock(m);
        got.push_back(l);
      },
      &role);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(role, shell::SingleInstance::Role::Primary);
  shell::SingleInstance::Role second_role{};
  // Both copies live in this one process. The second needs no callback because it only hands its
  // arguments and working folder to the first.
  auto second = shell::SingleInstance::acquire("test.app", {{"prog", "--x"}, "/work"}, nullptr, &second_role);
  ASSERT_TRUE(second);
  EXPECT_EQ(second_role, shell::SingleInstance::Role::Secondary);
  // The first copy takes the hand-over on its own thread, possibly after the second has returned.
  ASSERT_TRUE(fixtures::until([&] {
    std::lock_guard lock(m);
    return !got.empty();
  }));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"prog", "--x"}));
    EXPECT_EQ(got[0].cwd, "/work");
  }
  // The primary is released while its folder still has the mode it was acquired under.
  first->reset();

  // Something that is not our socket in the way is left alone and refused.
  fixtures::write_file(run / "other_si.sock", "not a socket");
  auto blocked = shell::SingleInstance::acquire("other", {}, nullptr, &role);
  EXPECT_FALSE(blocked);
  EXPECT_EQ(fixtures::read_file(run / "other_si.sock"), "not a socket");

  // A runtime folder others can enter is not used.
  chmod(run.c_str(), 0755);
  auto fallback = shell::single_instance_dir();
  ASSERT_TRUE(fallback);
  // The user id keeps the fallback folders of different users apart; for id 501 it is
  // /tmp/quenlow-501.
  EXPECT_EQ(*fallback, "/tmp/quenlow-" + std::to_string(geteuid()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would be judged by its own mode.
  ASSERT_EQ(lstat(fallback->c_str(), &st), 0);
  // The mask keeps the bits of group and others: 0700 leaves 0, while 0755 would leave 0055.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The main window's address percent-encodes by ASCII rules, whatever the process's locale: under
// an ISO-8859-1 locale the bytes of "ä" in UTF-8 (0xC3 0xA4) count as letters there.
TEST(MainWindowAddress, PercentEncodingIgnoresTheLocale) {
  fixtures::TempDir dir("quenlow-locale");
  // The status is not checked by itself; whether setlocale below finds the result decides, and the
  // status only explains a failure.
  const int made = std::system(
      ("localedef -i de_DE -f ISO-8859-1 '" + (dir / "de_DE.ISO-8859-1").string() + "'").c_str());
  // Must be set before setlocale, which looks for the freshly built locale in this folder.
  ScopedEnv locpath("LOCPATH", dir.path().string());
  const char* set = std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1");
  ASSERT_NE(set, nullptr) << "could not make an ISO-8859-1 locale: localedef status " << made;
  const std::string url = windows::main_app_url("history", std::string("ä-id"));
  // The locale is process-wide, so it is put back before the check and later tests do not inherit
  // it.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(url, "app.html#history?highlight=%C3%A4-id");
}

}  // namespace
