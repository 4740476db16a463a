// The menu-bar icon: rendered pixels, the visibility rule against stand-in processes of the two
// names, the change record, the image switch and clicks.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/backend/commands.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/process_util.h"
#include "ui/backend/tray.h"
#include "ui_test_support.h"

namespace {

using ui_test::LogFile;

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
Pixel at(const mac::icon::Image& image, int x, int y) {
  const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconTest, BothImagesAre44PixelsWithTheRedDotOnlyOnTheAlertForm) {
  const base::Result<mac::icon::Image> normal = mac::icon::load_tray_icon_image(false);
  const base::Result<mac::icon::Image> alert = mac::icon::load_tray_icon_image(true);
  ASSERT_TRUE(normal.has_value()) << normal.error().message();
  ASSERT_TRUE(alert.has_value());
  for (const mac::icon::Image* image : {&*normal, &*alert}) {
    EXPECT_EQ(image->width, 44);
    EXPECT_EQ(image->height, 44);
    EXPECT_EQ(image->rgba.size(), 44u * 44u * 4u);
    // The view box (22 x 18) sits centred in the 22 x 22 document: 4 empty rows above and below.
    EXPECT_EQ(at(*image, 2, 2).a, 0);
    EXPECT_EQ(at(*image, 22, 43).a, 0);
    // The glyph: white, its outline filled, the inside of the outline empty (even-odd).
    EXPECT_EQ(at(*image, 22, 6), (Pixel{255, 255, 255, 255}));  // top of the outline
    EXPECT_EQ(at(*image, 22, 37), (Pixel{255, 255, 255, 255}));  // bottom point
    EXPECT_EQ(at(*image, 13, 36).a, 0);                           // inside, off the check mark
  }
  // The dot: centre (17, 2.5) of the view box, radius 5, at 2x and 4 pixels down.
  EXPECT_EQ(at(*alert, 34, 9), (Pixel{0xFF, 0x3B, 0x30, 255}));
  EXPECT_EQ(at(*alert, 42, 9), (Pixel{0xFF, 0x3B, 0x30, 255}));
  EXPECT_EQ(at(*alert, 34, 1), (Pixel{0xFF, 0x3B, 0x30, 255}));
  EXPECT_NE(at(*normal, 34, 9), at(*alert, 34, 9));
  EXPECT_EQ(at(*alert, 22, 37), at(*normal, 22, 37));
  int differing = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      if (!(at(*alert, x, y) == at(*normal, x, y))) {
        ++differing;
        const int dx = 2 * x + 1 - 68, dy = 2 * y + 1 - 18;  // from the dot's centre, in halves
        EXPECT_LE(dx * dx + dy * dy, 22 * 22) << x << "," << y << " lies outside the dot";
      }
    }
  }
  EXPECT_GT(differing, 200);

  const base::Result<std::string> png = mac::icon::encode_png(*alert);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(mac::icon::render_svg("<svg", 44).has_value());
}

// A process whose name is `name` until the object goes.
class StandIn {
 public:
  explicit StandIn(const std::string& name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, name.c_str());
      for (;;) ::pause();
    }
  }
  ~StandIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);  // a zombie would keep its name in the process table
  }

 private:
  pid_t pid_;
};

// Every row of the rule in one test, so no other test sees these names meanwhile.
TEST(TrayIconTest, VisibilityFollowsTheFeatureBitsAndTheTwoProcesses) {
  struct Case {
    std::int32_t features;
    std::vector<std::string> running;
    bool shown;
  };
  const std::vector<Case> cases = {
      {0, {"Skyloom Agent"}, false},
      {4, {}, false},
      {1, {}, true},
      {2, {"Skyloom Agent"}, false},
      {3, {"Skyloom Agent", "Gatewarden"}, true},
      {1, {"Gatewarden"}, true},
      {1, {"skyloom AGENT"}, false},       // letter case does not count
      {1, {"Skyloom Agent2"}, true},       // a longer name is another program
      {1, {"Skyloom", "GATEWARDEN"}, true},
      {-1, {"Skyloom Agent"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<StandIn>> processes;
    for (const std::string& name : c.running) processes.push_back(std::make_unique<StandIn>(name));
    ASSERT_TRUE(fixtures::until([&] {
      return c.running.empty() || process_util::process_running(c.running.back());
    }));
    EXPECT_EQ(process_util::should_show_tray_icon(c.features), c.shown)
        << c.features << " with " << c.running.size() << " stand-ins";
  }
}

TEST(TrayIconTest, TheChangeRecordIsWrittenOncePerChangeAndEveryTickSetsTheIcon) {
  auto shell = std::make_shared<ui_test::RecordingShell>();
  auto state = ui_test::make_state(shell);
  tray::Visibility visibility;
  LogFile::instance().mark();
  const std::vector<std::int32_t> features = {0, 0, 1, 1, 1, 0, 4, 2};
  std::vector<bool> shown;
  for (std::int32_t f : features) {
    state->features = f;
    shown.push_back(visibility.apply(*state));
  }
  EXPECT_EQ(shown, (std::vector<bool>{false, false, true, true, true, false, false, true}));
  const std::string log = LogFile::instance().since_mark();
  EXPECT_EQ(ui_test::count_of(log, "Tray icon visibility changed: shown"), 2u) << log;
  EXPECT_EQ(ui_test::count_of(log, "Tray icon visibility changed: hidden"), 1u) << log;
  EXPECT_EQ(shell->visibility_calls, static_cast<int>(features.size()));
  EXPECT_EQ(shell->tray_visible, std::optional<bool>(true));
}

TEST(TrayIconTest, ImageSwitchAndClicks) {
  auto shell = std::make_shared<ui_test::RecordingShell>();
  auto state = ui_test::make_state(shell);
  ASSERT_TRUE(commands::update_tray_icon(*state, true).has_value());
  ASSERT_TRUE(shell->tray_image.has_value());
  EXPECT_EQ(shell->tray_image->rgba, mac::icon::load_tray_icon_image(true)->rgba);
  EXPECT_FALSE(shell->tray_visible.has_value()) << "a hidden icon stays hidden";
  ASSERT_TRUE(commands::update_tray_icon(*state, false).has_value());
  EXPECT_EQ(shell->tray_image->rgba, mac::icon::load_tray_icon_image(false)->rgba);

  shell->tray_exists = false;
  LogFile::instance().mark();
  EXPECT_TRUE(commands::update_tray_icon(*state, true).has_value());
  EXPECT_NE(LogFile::instance().since_mark().find("Tray icon not found, skipping update"),
            std::string::npos);

  using tray::ButtonState;
  using tray::EventKind;
  using tray::MouseButton;
  const std::vector<std::pair<tray::Event, bool>> events = {
      {{EventKind::Click, MouseButton::Left, ButtonState::Down}, true},
      {{EventKind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{EventKind::Click, MouseButton::Right, ButtonState::Up}, true},
      {{EventKind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{EventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{EventKind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{EventKind::Move, MouseButton::Left, ButtonState::Up}, false},
      {{EventKind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  LogFile::instance().mark();
  for (const auto& [event, handled] : events) EXPECT_EQ(tray::on_tray_icon_event(*state, event), handled);
  EXPECT_EQ(shell->home_requests, 3);
  EXPECT_EQ(ui_test::count_of(LogFile::instance().since_mark(),
                              "Tray icon clicked, showing main app window"),
            3u);
}

}  // namespace
