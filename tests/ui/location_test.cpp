// The location permission behind its provider layer: the status table, the built-in provider of
// this desktop (no permission service), a stand-in provider for each status and a failed
// creation, the start-up task's records, and the settings tool started with the pane's address
// and reaped.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/fixtures/temp_dir.h"
#include "ui/backend/app.h"
#include "ui/backend/platform/mac/location.h"
#include "ui_test_support.h"

namespace {

namespace location = mac::location;
using ui_test::LogFile;

class StandInManager : public location::Manager {
 public:
  // The status is copied, so a later change to the provider's field shows only in the next
  // manager; the two counters are borrowed.
  StandInManager(std::int32_t status, int* live, int* requests) : status_(status), live_(live), requests_(requests) {
    ++*live_;
  }
  ~StandInManager() override { --*live_; }
  std::int32_t authorization_status() override { return status_; }
  void request_when_in_use_authorization() override { ++*requests_; }

 private:
  std::int32_t status_;
  int* live_;
  int* requests_;
};

class StandInProvider : public location::Provider {
 public:
  bool available() override { return has_class; }
  std::unique_ptr<location::Manager> create() override {
    // A null manager plays a failed creation although the class itself counts as available.
    if (!creates) return nullptr;
    return std::make_unique<StandInManager>(status, &live, &requests);
  }
  bool has_class = true;
  bool creates = true;
  std::int32_t status = 0;
  int live = 0;
  int requests = 0;
};

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override { LogFile::instance().mark(); }
  void TearDown() override { location::set_provider(nullptr); }
};

TEST_F(LocationTest, StatusTextsFromEveryProviderAnswer) {
  // 3 and 4 share one text, while 5 and -1, just outside 0 to 4, fall back to "not_determined"
  // rather than fail.
  const std::pair<std::int32_t, const char*> table[] = {
      {0, "not_determined"}, {1, "restricted"}, {2, "denied"}, {3, "allowed"},
      {4, "allowed"},        {5, "not_determined"}, {-1, "not_determined"}};
  auto provider = std::make_shared<StandInProvider>();
  location::set_provider(provider);
  for (auto [status, text] : table) {
    EXPECT_EQ(location::status_name(status), text);
    // The installed provider is this same object, so the new status takes effect without
    // installing it again.
    provider->status = status;
    auto r = location::location_status();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(*r, text);
  }
  EXPECT_EQ(provider->live, 0) << "an instance was not released";
  provider->status = 2;
  auto asked = location::request_location_permission();
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "denied");
  // The counter was never reset: 1 here also proves that the status queries in the loop asked for
  // no permission.
  EXPECT_EQ(provider->requests, 1);
  EXPECT_EQ(provider->live, 0);
  std::string log = LogFile::instance().since_mark();
  EXPECT_NE(log.find("Current location status: allowed"), std::string::npos);
  EXPECT_NE(log.find("Called requestWhenInUseAuthorization on CLLocationManager"), std::string::npos);
}

TEST_F(LocationTest, MissingClassOrInstanceFailsWithItsTextAndTheTaskWarns) {
  // The built-in provider of this desktop: no permission service.
  location::set_provider(nullptr);
  auto r = location::location_status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CLLocationManager class not available");
  view_main::location_permission_task();
  std::string log = LogFile::instance().since_mark();
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  // The log record says "not found" while the returned error says "not available"; both wordings
  // are checked.
  EXPECT_NE(log.find("CLLocationManager class not found"), std::string::npos);
  EXPECT_NE(log.find("Failed to request location permission: CLLocationManager class not available"),
            std::string::npos);

  auto provider = std::make_shared<StandInProvider>();
  provider->creates = false;
  location::set_provider(provider);
  auto created = location::request_location_permission();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Failed to create CLLocationManager");
  EXPECT_NE(LogFile::instance().since_mark().find("Failed to create CLLocationManager instance"), std::string::npos);

  provider->creates = true;
  provider->status = 3;
  // A fresh mark keeps the records of the failing half out of the last check.
  LogFile::instance().mark();
  view_main::location_permission_task();
  EXPECT_NE(LogFile::instance().since_mark().find("Location permission status: allowed"), std::string::npos);
}

// True while this process has an unreaped child.
bool has_zombie_child() {
  DIR* dir = opendir("/proc");
  bool found = false;
  while (dirent* e = readdir(dir)) {
    // Process folders are named by number; other entries of /proc are skipped.
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0])) == 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one: "12 (a) b) Z 7" leaves " Z 7", state Z and parent 7. A process that
    // vanished meanwhile gives empty text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      found = true;
  }
  closedir(dir);
  return found;
}

TEST_F(LocationTest, SettingsToolGetsThePaneAddressAndIsReaped) {
  fixtures::TempDir dir("quenlow-location");
  const std::string out = (dir / "argument").string();
  const std::string tool = (dir / "open-settings").string();
  {
    std::ofstream script(tool);
    // The argument goes to a temporary name first and is then renamed, so once the awaited file
    // exists its content is complete.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  }
  // A file made by ofstream has no execute permission, and the tool is started as a program.
  chmod(tool.c_str(), 0755);
  location::open_location_settings(tool);
  ASSERT_TRUE(fixtures::until([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(fixtures::read_file(out), location::LOCATION_SETTINGS_URL);
  // Polled, since the script may still be exiting after its file has appeared.
  EXPECT_TRUE(fixtures::until([] { return !has_zombie_child(); })) << "the tool was not reaped";
  // A tool that cannot start, or none: nothing happens and nothing fails.
  location::open_location_settings((dir / "missing").string());
  location::open_location_settings("");
  EXPECT_TRUE(location::settings_tool().empty());
}

}  // namespace
