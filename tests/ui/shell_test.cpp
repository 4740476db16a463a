// The shell and the program's windows in one process under a private X display: pages call
// commands and window operations through the injected page API, events reach them, the schemes
// serve what they may, and the windows get the behaviours they ask for. Runs under the isolated
// root (a private /Library for the Assets folder) at GDK_SCALE 1 and 2.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "logger/logger.h"
#include "tests/fixtures/log_records.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/ui/fake_service.h"
#include "tests/ui/program_shell.h"
#include "tests/ui/web_processes.h"
#include "tests/ui/x_session.h"
#include "ui.pb.h"
#include "pellis/vantor/analytics.pb.h"
#include "ui/backend/app.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/platform/mac/windows.h"
#include "ui/backend/shell/assets.h"
#include "ui/backend/shell/shell.h"
#include "ui/backend/windows.h"
#include "ui/backend/commands.h"

// Last: Xlib defines macros (Status, Bool, ...) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using shell::Json;

shell::App* g_app = nullptr;
std::vector<std::string> g_scope;  // the packaged asset scope
fs::path g_log;
fs::path g_artefacts;

// What pages reported through the "report" command, by key.
std::mutex g_reports_mutex;
std::condition_variable g_reports_cv;
std::map<std::string, Json> g_reports;

// Waits for the page report `key`: {"ok": bool, "value": ...}.
Json wait_report(const std::string& key) {
  std::unique_lock lock(g_reports_mutex);
  bool got = g_reports_cv.wait_for(lock, std::chrono::seconds(30), [&] { return g_reports.count(key) != 0; });
  if (!got) return Json{{"ok", false}, {"value", "no report " + key}};
  Json r = g_reports[key];
  g_reports.erase(key);
  return r;
}

// Runs an async JS function body in the window's page and waits for its outcome.
Json run_in_page(const shell::Window& w, const std::string& key, const std::string& body) {
  EXPECT_TRUE(w.eval(fmt::format("window.probe.run({}, async () => {{ {} }});", Json(key).dump(), body)));
  return wait_report(key);
}

std::string log_text() {
  logger::flush();
  return fixtures::read_file(g_log);
}

bool log_has(const std::string& text) {
  return fixtures::until([&] { return log_text().find(text) != std::string::npos; });
}

std::size_t count_in_log(const std::string& text) {
  return fixtures::count_of(log_text(), text);
}

int scale() {
  const char* s = std::getenv("GDK_SCALE");
  return s != nullptr ? std::atoi(s) : 1;
}

// A probe window: undecorated, so the X window's geometry is the window's own.
shell::Window probe_window(const std::string& label) {
  shell::WindowConfig c;
  c.label = label;
  c.url = "probe.html";
  c.title = label;
  c.width = 320;
  c.height = 200;
  c.decorations = false;
  c.visible = true;
  auto w = g_app->build_window(c);
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  Json ready = wait_report("ready:Probe");
  EXPECT_TRUE(ready["ok"].get<bool>()) << ready.dump();
  return w ? *w : shell::Window();
}

unsigned long xid_of(const shell::Window& w) {
  auto id = w.xid();
  return id ? *id : 0;
}

long field(unsigned long xid, const char* name) {
  std::string v = fixtures::xwininfo_field(xid, name);
  return v.empty() ? -1 : std::stol(v);
}

TEST(PageApi, InvokeResolvesRejectsAndChecksArgumentsBeforeTheBody) {
  static std::atomic<int> bodies{0};
  static std::atomic<bool> task_on_main{true};
  g_app->register_command("echo", {{"text", shell::ArgType::String}, {"n", shell::ArgType::Integer, true}},
                          shell::Runs::Inline, [](const shell::CommandCall& c) -> base::Result<Json> {
                            ++bodies;
                            return Json("Received: " + c.args["text"].get<std::string>());
                          });
  g_app->register_command("fail", {}, shell::Runs::Inline,
                          [](const shell::CommandCall&) -> base::Result<Json> {
                            return base::Error("inner").context("outer text");
                          });
  g_app->register_command("task", {{"params", shell::ArgType::StringMap, true}}, shell::Runs::Task,
                          [](const shell::CommandCall& c) -> base::Result<Json> {
                            task_on_main = g_app->on_main_thread();
                            return Json{{"window", c.window.label()}};
                          });
  shell::Window w = probe_window("api");

  struct Case {
    const char* call;
    bool ok;
    Json value;
  } cases[] = {
      {"invoke('echo', {text: 'hi'})", true, "Received: hi"},
      {"invoke('fail')", false, "outer text"},
      {"invoke('echo', {})", false, "invalid args `text` for command `echo`: missing required key text"},
      {"invoke('echo', {text: null})", false, "invalid args `text` for command `echo`: missing required key text"},
      {"invoke('echo', {text: 5})", false, "invalid args `text` for command `echo`: expected a string"},
      {"invoke('echo', {text: 'a', n: 1.5})", false, "invalid args `n` for command `echo`: expected an integer"},
      // JSON text as a page could send it: a whole number past the signed 64-bit range is no
      // integer argument (it would wrap), the largest one is.
      {"raw('{\"cmd\":\"echo\",\"args\":{\"text\":\"a\",\"n\":18446744073709551615}}')", false,
       "invalid args `n` for command `echo`: expected an integer"},
      {"raw('{\"cmd\":\"echo\",\"args\":{\"text\":\"a\",\"n\":9223372036854775808}}')", false,
       "invalid args `n` for command `echo`: expected an integer"},
      {"raw('{\"cmd\":\"echo\",\"args\":{\"text\":\"b\",\"n\":9223372036854775807}}')", true,
       "Received: b"},
      {"invoke('nope', {})", false, "Command nope not found"},
      {"invoke('task', {params: null})", true, Json{{"window", "api"}}},
      {"invoke('task', {params: {a: 1}})", false,
       "invalid args `params` for command `task`: expected an object of strings"},
  };
  int i = 0;
  for (const Case& c : cases) {
    Json r = run_in_page(w, fmt::format("invoke{}", i++),
                         fmt::format("const invoke = window.__QUENLOW__.core.invoke;"
                                     "const raw = (t) => window.webkit.messageHandlers.quenlow.postMessage(t)"
                                     "  .then((r) => JSON.parse(r), (e) => {{ throw (e && e.message) || e; }});"
                                     "return await {};", c.call));
    EXPECT_EQ(r["ok"].get<bool>(), c.ok) << c.call << " -> " << r.dump();
    EXPECT_EQ(r["value"], c.value) << c.call;
  }
  EXPECT_EQ(bodies.load(), 2) << "a refused call ran the body";
  EXPECT_FALSE(task_on_main.load()) << "a task command ran on the GTK thread";

  // The internal entry is the same bridge.
  Json r = run_in_page(w, "internals", "return await window.__QUENLOW_INTERNALS__.invoke('echo', {text: 'x'});");
  EXPECT_EQ(r["value"], "Received: x");
  EXPECT_TRUE(w.close());
}

TEST(PageApi, EventsReachEveryPageInOrderFromAnyThreadUntilUnlistened) {
  shell::Window a = probe_window("events-a");
  shell::Window b = probe_window("events-b");
  for (const auto* w : {&a, &b}) {
    Json r = run_in_page(*w, "listen-" + w->label(),
                         "window.stopTick = window.probe.collect('tick'); window.probe.collect('other'); return 1;");
    ASSERT_TRUE(r["ok"].get<bool>());
  }
  constexpr int PER_THREAD = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) EXPECT_TRUE(g_app->emit("tick", Json{{"thread", t}, {"i", i}}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(g_app->emit("other", Json{{"last", true}}));
  for (const auto* w : {&a, &b}) {
    // "other" was emitted after every tick, so once it is there every tick is.
    Json r = run_in_page(*w, "got-" + w->label(), R"(
      await new Promise((ok) => { const t = setInterval(() => { if (window.probe.events.other.length) { clearInterval(t); ok(); } }, 20); });
      return window.probe.events.tick;)");
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const Json& ticks = r["value"];
    ASSERT_EQ(ticks.size(), 3u * PER_THREAD) << w->label();
    int next[3] = {0, 0, 0};
    for (const Json& p : ticks) {
      int t = p["thread"].get<int>();
      EXPECT_EQ(p["i"].get<int>(), next[t]++) << "events of one thread out of order";
    }
  }
  // After unlisten the page's handler sees nothing more.
  ASSERT_TRUE(run_in_page(a, "unlisten", "window.stopTick(); return 1;")["ok"].get<bool>());
  EXPECT_TRUE(g_app->emit("tick", Json{{"thread", 0}, {"i", 999}}));
  EXPECT_TRUE(g_app->emit("other", Json{{"last", 2}}));
  Json r = run_in_page(a, "after-unlisten", R"(
      await new Promise((ok) => { const t = setInterval(() => { if (window.probe.events.other.length === 2) { clearInterval(t); ok(); } }, 20); });
      return window.probe.events.tick.length;)");
  EXPECT_EQ(r["value"], 3 * PER_THREAD);
  EXPECT_TRUE(a.close());
  EXPECT_TRUE(b.close());
}

// Bytes of the heap in use (small blocks and mapped ones).
std::int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// What a page was handed is not kept by the program: rounds of large events leave the heap where
// the first round left it.
TEST(PageApi, EventPayloadsAreFreedOnceThePageHasThem) {
  shell::Window w = probe_window("payloads");
  ASSERT_TRUE(run_in_page(w, "listen-big",
                          "window.got = 0; window.__QUENLOW__.event.listen('big', () => { window.got += 1; });"
                          "return 1;")["ok"].get<bool>());
  constexpr int EVENTS = 40;
  constexpr std::int64_t MIB = 1 << 20;
  const std::string payload = Json(std::string(MIB, 'x')).dump();
  auto round = [&](int n) {
    for (int i = 0; i < EVENTS; ++i) EXPECT_TRUE(g_app->emit_json_text("big", payload));
    Json r = run_in_page(w, fmt::format("round{}", n), fmt::format(R"(
        await new Promise((ok) => {{ const t = setInterval(() => {{ if (window.got >= {}) {{ clearInterval(t); ok(); }} }}, 20); }});
        return window.got;)", EVENTS * n));
    EXPECT_EQ(r["value"], EVENTS * n);
    // Every window's page has been handed its copy once the main thread has come round.
    EXPECT_TRUE(g_app->run_on_main_sync([] {}));
    return heap_in_use();
  };
  const std::int64_t first = round(1);
  const std::int64_t second = round(2);
  // Each event goes to this page and the pop-up's: kept payloads would add 80 MiB a round.
  EXPECT_LT(second - first, 16 * MIB) << "the heap grew by " << (second - first) / MIB << " MiB";
  EXPECT_TRUE(w.close());
}

// A page that does not listen yet gets what was kept for it within the bound, the oldest
// dropped with a record; a page that fails to load gets nothing and nothing stays kept for it.
TEST(PageApi, EventsKeptForAPageThatDoesNotListenAreBoundedAndDroppedWhenItFails) {
  const std::string kilobyte(1000, 'k'), megabyte(1 << 20, 'm');
  struct Case {
    const char* label;
    int events;
    const std::string* fill;
  } cases[] = {
      {"kept-count", static_cast<int>(shell::KEPT_EVENTS_MAX) + 7, &kilobyte},
      {"kept-bytes", 21, &megabyte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    shell::WindowConfig config;
    config.label = c.label;
    config.url = "probe.html";
    config.title = c.label;
    config.width = 200;
    config.height = 100;
    config.events_kept_until_listened = {"kept"};
    auto w = g_app->build_window(config);
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_report("ready:Probe")["ok"].get<bool>());
    std::size_t payload_size = 0;
    for (int i = 0; i < c.events; ++i) {
      const std::string payload = Json{{"i", i}, {"fill", *c.fill}}.dump();
      payload_size = std::max(payload_size, payload.size());
      ASSERT_TRUE(g_app->emit_json_text("kept", payload));
    }
    EXPECT_TRUE(log_has(fmt::format("Window '{}' keeps more events than its page takes", c.label)));
    const int kept = static_cast<int>(
        std::min(shell::KEPT_EVENTS_MAX, shell::KEPT_EVENT_BYTES_MAX / payload_size));
    ASSERT_LT(kept, c.events);
    // The page listens now: the kept ones come first, then one emitted after them.
    ASSERT_TRUE(run_in_page(*w, "listen-kept", "window.probe.collect('kept'); return 1;")["ok"].get<bool>());
    ASSERT_TRUE(g_app->emit("kept", Json{{"i", -1}}));
    Json got = run_in_page(*w, "got-kept", R"(
        const got = () => window.probe.events.kept;
        await new Promise((ok) => { const t = setInterval(() => { const g = got(); if (g.length && g[g.length - 1].i === -1) { clearInterval(t); ok(); } }, 20); });
        return got().map((e) => e.i);)");
    Json want = Json::array();
    for (int i = c.events - kept; i < c.events; ++i) want.push_back(i);
    want.push_back(-1);
    EXPECT_EQ(got["value"], want);
    EXPECT_TRUE(w->close());
  }

  // The page's file is missing: what waited for it goes when its load fails.
  g_app->hold_page_loads();
  shell::WindowConfig config;
  config.label = "kept-failed";
  config.url = "no-such-page.html";
  config.title = "kept-failed";
  config.events_kept_until_listened = {"kept"};
  auto w = g_app->build_window(config);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g_app->emit("kept", Json{{"i", i}}));
  ASSERT_TRUE(g_app->run_on_main_sync([] {}));  // the events have been kept
  g_app->release_page_loads();
  ASSERT_TRUE(w);
  EXPECT_TRUE(log_has("The page of window 'kept-failed' failed to load"));
  EXPECT_TRUE(log_has("dropped the 3 events kept for it"));
  EXPECT_TRUE(w->close());
}

TEST(PageApi, WindowOperationsWorkInPhysicalPixels) {
  const int s = scale();
  shell::Window w = probe_window("ops");
  unsigned long xid = xid_of(w);
  ASSERT_NE(xid, 0u);
  auto js = [&](const std::string& key, const std::string& body) {
    Json r = run_in_page(w, key, "const w = window.__QUENLOW__.window.getCurrentWindow(); " + body);
    EXPECT_TRUE(r["ok"].get<bool>()) << key << ": " << r.dump();
    return r["value"];
  };

  EXPECT_EQ(js("scale", "return await w.scaleFactor();"), s);
  Json monitor = js("monitor", "return await w.currentMonitor();");
  EXPECT_EQ(monitor["size"], (Json{{"width", 1280}, {"height", 1024}})) << monitor.dump();
  EXPECT_EQ(monitor["workArea"]["size"], (Json{{"width", 1280}, {"height", 1024}})) << monitor.dump();
  EXPECT_EQ(monitor["scaleFactor"], s);

  js("size", "await w.setSize({width: 600, height: 400}); return 1;");
  EXPECT_TRUE(fixtures::until([&] { return field(xid, "Width") == 600 && field(xid, "Height") == 400; }))
      << fixtures::xwininfo_field(xid, "Width") << "x" << fixtures::xwininfo_field(xid, "Height");
  EXPECT_TRUE(fixtures::until([&] {
    auto size = w.inner_size();
    return size && size->width == 600 && size->height == 400;
  }));

  js("move", "await w.setPosition({x: 100, y: 120}); return 1;");
  EXPECT_TRUE(fixtures::until([&] {
    return field(xid, "Absolute upper-left X") == 100 && field(xid, "Absolute upper-left Y") == 120;
  })) << fixtures::xwininfo_field(xid, "Absolute upper-left X");
  EXPECT_TRUE(fixtures::until([&] {
    auto p = w.outer_position();
    return p && p->x == 100 && p->y == 120;
  }));
  EXPECT_EQ(js("pos", "return await w.outerPosition();"), (Json{{"x", 100}, {"y", 120}}));

  js("center", "await w.center(); return 1;");
  EXPECT_TRUE(fixtures::until([&] {
    return field(xid, "Absolute upper-left X") == (1280 - 600) / 2 &&
           field(xid, "Absolute upper-left Y") == (1024 - 400) / 2;
  })) << fixtures::xwininfo_field(xid, "Absolute upper-left X") << ","
      << fixtures::xwininfo_field(xid, "Absolute upper-left Y");

  js("hide", "await w.hide(); return 1;");
  EXPECT_TRUE(fixtures::until([&] { return fixtures::xwininfo_field(xid, "Map State") == "IsUnMapped"; }));
  EXPECT_EQ(js("hidden", "return await w.isVisible();"), false);
  js("show", "await w.show(); await w.setFocus(); return 1;");
  EXPECT_TRUE(fixtures::until([&] { return fixtures::xwininfo_field(xid, "Map State") == "IsViewable"; }));
  EXPECT_TRUE(fixtures::until([&] {
    return fixtures::run_command({"xdotool", "getwindowfocus"}).find(std::to_string(xid)) != std::string::npos;
  }));
  EXPECT_EQ(js("on-top", "await w.setAlwaysOnTop(true); await w.startDragging(); return 1;"), 1);
  Json bad = run_in_page(w, "bad-size",
                         "return await window.__QUENLOW__.window.getCurrentWindow().setSize({width: 0, height: 5});");
  EXPECT_FALSE(bad["ok"].get<bool>());
  fixtures::screenshot(g_artefacts / fmt::format("probe-window-scale{}.png", s));

  // Closing from the page destroys the window.
  // (The page goes with its window, so it reports nothing back.)
  EXPECT_TRUE(w.eval("window.__QUENLOW__.window.getCurrentWindow().close();"));
  EXPECT_TRUE(fixtures::until([&] { return !g_app->get_window("ops"); }));
  EXPECT_FALSE(w.show());
}

// The X server's time now, from the server itself: a property change on `probe` and its notice.
std::uint32_t ask_server_time(Display* display, ::Window probe) {
  static const Atom atom = XInternAtom(display, "QUENLOW_TEST_TIME", False);
  XChangeProperty(display, probe, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, probe, PropertyChangeMask, &event);
  return static_cast<std::uint32_t>(event.xproperty.time);
}

// Focus requests carry the X server's time, read off the monotonic clock between the server's
// answers: never ahead of the server (a request from the future is ignored), never far behind.
TEST(PageApi, FocusTimestampsKeepUpWithTheServersClockWithoutRunningAhead) {
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  ::Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, PropertyChangeMask);
  for (int i = 0; i < 4; ++i) {
    base::Result<std::uint32_t> ours = popup->server_time();
    ASSERT_TRUE(ours);
    const auto behind = static_cast<std::int32_t>(ask_server_time(display, probe) - *ours);
    EXPECT_GE(behind, 0) << "a timestamp ahead of the server";
    EXPECT_LE(behind, 25) << "a timestamp left behind the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
}

TEST(PageApi, WindowOperationsNeedTheWindowsCapability) {
  shell::Window w = probe_window("~bare");
  Json refused = run_in_page(w, "bare-hide", "await window.__QUENLOW__.window.getCurrentWindow().hide(); return 1;");
  EXPECT_FALSE(refused["ok"].get<bool>()) << refused.dump();
  EXPECT_NE(refused["value"].dump().find("not allowed"), std::string::npos) << refused.dump();
  auto visible = w.is_visible();
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible) << "a refused hide ran";
  Json query = run_in_page(w, "bare-scale", "return await window.__QUENLOW__.window.getCurrentWindow().scaleFactor();");
  EXPECT_FALSE(query["ok"].get<bool>()) << query.dump();
  // The application's own commands stay callable from every page.
  Json command = run_in_page(w, "bare-command", "return await window.__QUENLOW__.core.invoke('translate', {textId: 'ui.ok_button'});");
  EXPECT_TRUE(command["ok"].get<bool>()) << command.dump();
  EXPECT_TRUE(w.close());
}

TEST(PageSecurity, PolicyBlocksInlineScriptsWhileTheInjectedApiWorks) {
  shell::WindowConfig c;
  c.label = "csp";
  c.url = "probe.html";
  c.title = "csp";
  c.decorations = false;
  ASSERT_TRUE(g_app->build_window(c));
  Json ready = wait_report("ready:Probe");
  ASSERT_TRUE(ready["ok"].get<bool>());
  EXPECT_EQ(ready["value"]["inlineRan"], false) << "an inline script ran";
  EXPECT_EQ(ready["value"]["api"], "function");
  EXPECT_EQ(ready["value"]["inlineStyle"], "rgb(1, 2, 3)");

  // Navigations away from the app's pages are refused; the page stays and keeps its API.
  shell::Window w = *g_app->get_window("csp");
  // (WebKit itself already refuses file: pages from a custom scheme; the shell refuses the rest.)
  EXPECT_TRUE(w.eval("location.href = 'file:///etc/hostname';"));
  EXPECT_TRUE(w.eval("location.href = 'https://example.invalid/';"));
  EXPECT_TRUE(log_has("Navigation refused: https://example.invalid/"));
  Json r = run_in_page(w, "still-here", "return location.href;");
  EXPECT_EQ(r["value"], "app://localhost/probe.html");
  EXPECT_TRUE(w.close());
}

class AssetScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_ = paths::assets_dir();
    fs::create_directories(assets_ / "sub");
    fixtures::write_file(assets_ / "logo.png", "PNGDATA");
    fixtures::write_file(assets_ / "sub" / "icon.svg", "<svg/>");
    fixtures::write_file(outside_ / "secret.png", "SECRET");
    fs::remove(assets_ / "link-out.png");
    fs::create_symlink(outside_ / "secret.png", assets_ / "link-out.png");
    fs::remove(assets_ / "link-in.png");
    fs::create_symlink(assets_ / "logo.png", assets_ / "link-in.png");
  }
  fs::path assets_;
  fixtures::TempDir outside_{"quenlow-outside"};
};

TEST_F(AssetScheme, ServesOnlyRegularFilesBelowTheAssetsFolder) {
  auto encode = [](const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
      if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  const std::string a = assets_.string();
  struct Case {
    std::string encoded;
    bool served;
  } cases[] = {
      {encode(a + "/logo.png"), true},
      {encode(a + "/sub/icon.svg"), true},
      {encode(a + "/link-in.png"), true},
      {encode(a + "/../Assets/logo.png"), false},          // ".." even when it lands inside
      {encode(a + "/../../../../../etc/passwd"), false},
      {encode(a) + "%2F%2E%2E%2F%2E%2E%2Fsecret", false},  // encoded traversal
      {a + "/%2e%2e/%2e%2e/etc/passwd", false},
      {encode(a + "/link-out.png"), false},                // symbolic link leading out
      {encode(a + "/sub"), false},                         // a folder
      {encode(a), false},
      {encode(outside_.path().string() + "/secret.png"), false},
      {encode("logo.png"), false},                         // relative
      {encode(a + "/logo.png") + "%00.txt", false},
      {encode(a + "/missing.png"), false},
  };
  for (const Case& c : cases) {
    auto r = shell::read_asset(c.encoded, g_scope);
    EXPECT_EQ(static_cast<bool>(r), c.served) << c.encoded;
  }
  EXPECT_EQ(*shell::read_asset(encode(a + "/logo.png"), g_scope), "PNGDATA");
  EXPECT_FALSE(shell::read_asset(encode(a + "/logo.png"), {}));  // no scope, nothing served

  // A page loads an image below Assets through convertFileSrc, and cannot load one outside.
  shell::Window w = probe_window("assets");
  const std::string load = R"(
      const load = (p) => new Promise((ok) => { const img = new Image();
        img.onload = () => ok('loaded'); img.onerror = () => ok('failed');
        img.src = window.__QUENLOW__.core.convertFileSrc(p); });)";
  fixtures::write_file(assets_ / "pixel.png", std::string(embedded_assets::window_icon_png()));
  Json inside = run_in_page(w, "img-in", load + fmt::format("return await load({});", Json(a + "/pixel.png").dump()));
  EXPECT_EQ(inside["value"], "loaded");
  fs::copy_file(assets_ / "pixel.png", outside_ / "pixel.png");
  Json out = run_in_page(w, "img-out",
                         load + fmt::format("return await load({});", Json((outside_ / "pixel.png").string()).dump()));
  EXPECT_EQ(out["value"], "failed");
  EXPECT_TRUE(w.close());
}

// The pop-up from the packaged configuration, once configured and shown as its page shows it.
TEST(Windows, PopupIsUndecoratedTransparentAboveStickyAndOffTheTaskbar) {
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(log_has("Page loaded in window 'main': app://localhost/notification.html"));
  unsigned long xid = xid_of(*popup);
  ASSERT_NE(xid, 0u);
  EXPECT_EQ(fixtures::xwininfo_field(xid, "Map State"), "IsUnMapped") << "the pop-up is shown at start";
  EXPECT_EQ(fixtures::xwininfo_field(xid, "Depth"), "32") << "no transparent visual";

  ASSERT_TRUE(g_app->run_on_main_sync([] { windows::configure_notification_window(*g_app, true); }));
  EXPECT_TRUE(log_has("Notification window collection behavior set=262481 actual=262481"));
  EXPECT_TRUE(fixtures::until([&] { return fixtures::xwininfo_field(xid, "Map State") == "IsViewable"; }));
  std::string state;
  EXPECT_TRUE(fixtures::until([&] {
    state = fixtures::run_command({"xprop", "-id", std::to_string(xid), "_NET_WM_STATE"});
    // On every workspace: the sticky state, or (openbox's way) the desktop "all".
    state += fixtures::run_command({"xprop", "-id", std::to_string(xid), "_NET_WM_DESKTOP"});
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           (state.find("_NET_WM_STATE_STICKY") != std::string::npos ||
            state.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos) &&
           state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
  })) << state;
  // Once shown, what the native layer reads back is the window manager's state, not the request:
  // it must agree with what the X server reports above.
  const bool sticky = state.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                      state.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
  const bool above = state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  std::uint64_t behavior = 0;
  std::int64_t level = 0;
  EXPECT_TRUE(fixtures::until([&] {
    (void)g_app->run_on_main_sync([&] {
      auto native = mac::windows::ns_window_handle(*popup);
      behavior = native ? native->collection_behavior() : 0;
      level = native ? native->level() : 0;
    });
    return ((behavior & mac::windows::COLLECTION_CAN_JOIN_ALL_SPACES) != 0) == sticky &&
           (level == mac::windows::FLOATING_WINDOW_LEVEL) == above;
  })) << "native read-back " << behavior << "/" << level << " vs the X server: " << state;
  EXPECT_EQ(behavior, 262481u);
  EXPECT_EQ(level, mac::windows::FLOATING_WINDOW_LEVEL);
  std::string motif = fixtures::run_command({"xprop", "-id", std::to_string(xid), "_MOTIF_WM_HINTS"});
  EXPECT_NE(motif.find("0x2, 0x0, 0x0"), std::string::npos) << "decorated: " << motif;
  fixtures::screenshot(g_artefacts / fmt::format("popup-scale{}.png", scale()));
  EXPECT_TRUE(popup->hide());
}

TEST(Windows, MainWindowIsCreatedOnceAndComesBackAfterItIsClosed) {
  EXPECT_EQ(windows::main_app_url("history", std::string("a b/c")), "app.html#history?highlight=a%20b%2Fc");
  EXPECT_EQ(windows::main_app_url("home", std::nullopt), "app.html#home");
  EXPECT_EQ(windows::main_app_url("history", std::string("é~._-")), "app.html#history?highlight=%C3%A9~._-");

  // Two requests while the main thread is busy: the second finds the first still creating.
  ASSERT_TRUE(g_app->run_on_main_sync([] {
    windows::show_main_app_window(*g_app, "history", std::string("a b/c"));
    windows::show_main_app_window(*g_app, "home", std::nullopt);
  }));
  EXPECT_TRUE(log_has("Main app window is already being created, skipping duplicate request"));
  EXPECT_TRUE(log_has("Page loaded in window 'main-app': app://localhost/app.html#history?highlight=a%20b%2Fc"));
  EXPECT_TRUE(log_has("Set app activation policy to Regular (Dock icon visible)"));
  EXPECT_EQ(count_in_log("Main application window created successfully: main-app"), 1u);
  auto main_app = g_app->get_window(windows::MAIN_APP_LABEL);
  ASSERT_TRUE(main_app);
  unsigned long xid = xid_of(*main_app);
  EXPECT_TRUE(fixtures::until([&] { return fixtures::xwininfo_field(xid, "Map State") == "IsViewable"; }));
  // 1060 x 800 logical, centred in the work area.
  const int s = scale();
  EXPECT_TRUE(fixtures::until([&] {
    return field(xid, "Width") == 1060 * s || (s == 2 && field(xid, "Width") == 1280 - 80 * 2);
  })) << fixtures::xwininfo_field(xid, "Width");
  fixtures::screenshot(g_artefacts / fmt::format("main-app-scale{}.png", s));
  // The pop-up names no icon of its own and carries the same built-in one as the main window.
  auto icon_of = [](unsigned long id) {
    return fixtures::run_command({"xprop", "-id", std::to_string(id), "-f", "_NET_WM_ICON", "32c",
                                  "=$0+", "_NET_WM_ICON"});
  };
  const std::string main_icon = icon_of(xid);
  EXPECT_NE(main_icon.find("=48, 48, "), std::string::npos) << main_icon.substr(0, 100);
  EXPECT_EQ(icon_of(xid_of(*g_app->get_window(windows::POPUP_LABEL))), main_icon);

  // A request while it exists brings it forward and tells its page.
  shell::Window probe = probe_window("open-incident");
  ASSERT_TRUE(run_in_page(probe, "listen-open", "window.probe.collect('open-incident'); return 1;")["ok"].get<bool>());
  windows::show_main_app_window(*g_app, "history", std::string("id-7"));
  Json got = run_in_page(probe, "open-got", R"(
      await new Promise((ok) => { const t = setInterval(() => { if (window.probe.events['open-incident'].length) { clearInterval(t); ok(); } }, 20); });
      return window.probe.events['open-incident'][0];)");
  EXPECT_EQ(got["value"], (Json{{"tab", "history"}, {"incident_id", "id-7"}}));
  EXPECT_TRUE(log_has("Main app window already exists, showing and focusing it"));
  EXPECT_TRUE(probe.close());

  // Closing it: the Dock policy goes back to Accessory and the program stays.
  const std::size_t accessory_before = count_in_log("Set app activation policy to Accessory");
  EXPECT_TRUE(main_app->close());
  EXPECT_TRUE(log_has("Main app window close requested"));
  EXPECT_TRUE(log_has("Main app window destroyed"));
  EXPECT_TRUE(fixtures::until([&] { return count_in_log("Set app activation policy to Accessory") > accessory_before; }));
  EXPECT_EQ(mac::icon::activation_policy(), mac::icon::ActivationPolicy::Accessory);
  EXPECT_FALSE(g_app->get_window(windows::MAIN_APP_LABEL));

  // The next request builds a new one and registers its listener again.
  windows::show_main_app_window_home(*g_app);
  EXPECT_TRUE(fixtures::until([] { return count_in_log("Main app window event listeners configured") == 2; }));
  EXPECT_TRUE(fixtures::until([] { return g_app->get_window(windows::MAIN_APP_LABEL).has_value(); }));
  EXPECT_TRUE(g_app->get_window(windows::MAIN_APP_LABEL)->close());
  EXPECT_TRUE(fixtures::until([] { return !g_app->get_window(windows::MAIN_APP_LABEL); }));
}

// The creation thread registers the main window's event handler (a wait for the main thread)
// while a main-window request reaches the main thread: neither may wait for the other.
TEST(Windows, ListenerRegistrationAndAMainThreadRequestDoNotWaitForEachOther) {
  shell::Window w = probe_window("listeners");
  std::atomic<bool> main_busy{false};
  // The main thread's request: it comes in just after the other thread has begun to register.
  ASSERT_TRUE(g_app->run_on_main([&main_busy, w] {
    main_busy = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    windows::ensure_main_window_listeners(w);
  }));
  while (!main_busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread creation([w] { windows::ensure_main_window_listeners(w); });
  auto responsive = std::async(std::launch::async, [] { return g_app->run_on_main_sync([] {}); });
  if (responsive.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the main thread is still blocked 15 s later\n");
    std::_Exit(1);
  }
  creation.join();
  EXPECT_TRUE(responsive.get());
  EXPECT_TRUE(log_has("Main app window event listeners configured"));
  EXPECT_TRUE(w.close());
}

TEST(RunEvents, ExitIsPreventedAndReopenOpensHomeOnlyWithoutVisibleWindows) {
  g_app->request_exit(3);
  // The loop still serves: a main-thread round trip after the request completes.
  ASSERT_TRUE(g_app->run_on_main_sync([] {}));
  ASSERT_TRUE(g_app->run_on_main_sync([] {}));

  const std::size_t before = count_in_log("Reopen event received");
  ASSERT_TRUE(g_app->run_on_main_sync([] {
    shell::RunEvent visible;
    visible.kind = shell::RunEvent::Kind::Reopen;
    visible.has_visible_windows = true;
    g_app->dispatch_run_event(visible);
  }));
  EXPECT_EQ(count_in_log("Reopen event received"), before);
  EXPECT_FALSE(g_app->get_window(windows::MAIN_APP_LABEL));
  ASSERT_TRUE(g_app->run_on_main_sync([] {
    shell::RunEvent none;
    none.kind = shell::RunEvent::Kind::Reopen;
    none.has_visible_windows = false;
    g_app->dispatch_run_event(none);
  }));
  EXPECT_TRUE(log_has("Reopen event received — showing main app window"));
  EXPECT_TRUE(fixtures::until([] { return g_app->get_window(windows::MAIN_APP_LABEL).has_value(); }));
  EXPECT_TRUE(log_has("Showing main app window with tab: home (highlight: None)"));
  // Destroying the pop-up is not the main window going: the policy does not change.
  EXPECT_TRUE(g_app->get_window(windows::MAIN_APP_LABEL)->close());
}

TEST(Dispatch, RunAndWaitRunsInlineOnTheMainThreadAndPostsKeepOrder) {
  std::vector<int> order;
  std::mutex m;
  ASSERT_TRUE(g_app->run_on_main_sync([&] {
    // Nested run-and-wait on the main thread runs inline instead of waiting on itself.
    EXPECT_TRUE(g_app->on_main_thread());
    EXPECT_TRUE(g_app->run_on_main_sync([&] { order.push_back(0); }));
  }));
  for (int i = 1; i <= 50; ++i) {
    EXPECT_TRUE(g_app->run_on_main([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(g_app->run_on_main_sync([] {}));
  std::lock_guard lock(m);
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// The line of the log holding `text` (waits for it), or "".
std::string log_line(const std::string& text) {
  std::string found;
  fixtures::until([&] {
    for (const std::string& line : fixtures::split_lines(log_text())) {
      if (line.find(text) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(10));
  return found;
}

// Every command through the real bridge from a page, against a fake service on the real
// socket: the frames queued, the values and error texts, the records and their levels.
TEST(Commands, EachCommandQueuesItsFrameResolvesAndLogs) {
  shell::Window w = probe_window("commands");
  auto call = [&](const std::string& key, const std::string& js) {
    return run_in_page(w, key, "const invoke = window.__QUENLOW__.core.invoke; return await " + js + ";");
  };
  // No service yet: requests fail at once, the rest works.
  Json r = call("down", "invoke('get_notifications', {})");
  EXPECT_EQ(r, (Json{{"ok", false}, {"value", "IPC sender not connected"}}));
  r = call("down-translate", "invoke('translate', {textId: 'ui.ok_button'})");
  EXPECT_EQ(r["value"], "OK");

  ui_test::FakeService service;
  service.accept();
  ipc_client::IpcMessage first = service.read();
  ASSERT_EQ(first.message_type, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);

  ui::GetEventsRequest only_max;
  only_max.set_max_timestamp(INT64_MAX);
  ui::DeleteIncidentsRequest one;
  one.set_incident_id("inc-1");
  ui::DeleteIncidentsRequest all;
  all.set_delete_all(true);
  ui::ExemptionRequest exemption;
  exemption.set_incident_id("inc-2");
  exemption.set_product_type(1);
  exemption.set_justification(" né");

  struct Case {
    const char* js;
    Json value;  // {"ok", "value"} of the page's call
    int frame_type = 0;  // 0: no frame
    std::string payload;
    const char* record = nullptr;  // a record written, with its level
    const char* level = nullptr;
  };
  const Json nil = nullptr;
  const std::string assets = paths::asset_file_path("logo.png");
  const Case cases[] = {
      {"invoke('get_notifications', {})", Json{{"ok", true}, {"value", nil}}, 23, only_max.SerializeAsString(),
       "Requesting events: min_timestamp=0, max_timestamp=9223372036854775807", "DEBUG"},
      {"invoke('get_notifications', {minTimestamp: 0, maxTimestamp: 0})", Json{{"ok", true}, {"value", nil}}, 23, ""},
      {"invoke('get_notifications', {minTimestamp: 'x'})",
       Json{{"ok", false}, {"value", "invalid args `minTimestamp` for command `get_notifications`: expected an integer"}}},
      {"invoke('delete_notification', {incidentId: ''})", Json{{"ok", true}, {"value", nil}}, 25, ""},
      {"invoke('delete_notification', {incidentId: 'inc-1'})", Json{{"ok", true}, {"value", nil}}, 25,
       one.SerializeAsString(), "Deleting incident: inc-1", " INFO"},
      {"invoke('clear_all_notifications')", Json{{"ok", true}, {"value", nil}}, 25, all.SerializeAsString(),
       "Deleting all incidents", " INFO"},
      {"invoke('request_exemption', {incidentId: 'inc-2', productType: 1})",
       Json{{"ok", false}, {"value", "invalid args `justification` for command `request_exemption`: missing required key justification"}}},
      {"invoke('request_exemption', {incidentId: 'inc-2', productType: 1, justification: ' né'})",
       Json{{"ok", true}, {"value", nil}}, 27, exemption.SerializeAsString(),
       "Requesting exemption for incident: inc-2 with justification length: 4", " INFO"},
      {"invoke('get_analytics_measurements')", Json{{"ok", true}, {"value", nil}}, 5, "",
       "Analytics data request sent to service", " INFO"},
      {"invoke('handle_send', {text: 'hi'})", Json{{"ok", true}, {"value", "Received: hi"}}, 0, "",
       "Send button clicked! User typed: hi", "DEBUG"},
      {"invoke('translate', {textId: 'ui.more_notifications_plural', params: {count: '3'}})",
       Json{{"ok", true}, {"value", "+3 more notifications"}}},
      {"invoke('translate', {textId: 'ui.ok_button', params: null})", Json{{"ok", true}, {"value", "OK"}}},
      {"invoke('translate', {textId: 'ui.ok_button', params: {n: 1}})",
       Json{{"ok", false}, {"value", "invalid args `params` for command `translate`: expected an object of strings"}}},
      {"invoke('get_agent_features')", Json{{"ok", true}, {"value", 0}}},
      {"invoke('get_asset_path', {filename: 'x/y/logo.png'})", Json{{"ok", true}, {"value", assets}}},
      {"invoke('get_asset_path', {filename: 'a:b'})", Json{{"ok", true}, {"value", ""}}},
      {"invoke('get_embedded_svg', {filename: 'no-such-image.svg'})", Json{{"ok", true}, {"value", nil}}},
      {"invoke('log_from_frontend', {level: 'Warn', message: 'disk low', context: 'history'})",
       Json{{"ok", true}, {"value", nil}}, 0, "", "[Frontend:history] disk low", " WARN"},
      {"invoke('log_from_frontend', {level: 'verbose', message: 'plain words'})", Json{{"ok", true}, {"value", nil}},
       0, "", "[Frontend] plain words", " INFO"},
      {"invoke('log_from_frontend', {level: 'debug', message: 'dbg', context: ''})", Json{{"ok", true}, {"value", nil}},
       0, "", "[Frontend:] dbg", "DEBUG"},
      {"invoke('get_location_status')",
       Json{{"ok", false}, {"value", "CLLocationManager class not available"}}, 0, "",
       "CLLocationManager class not found", "ERROR"},
      {"invoke('enable_location_services')", Json{{"ok", false}, {"value", "CLLocationManager class not available"}},
       0, "", "Enable location services requested, opening OS settings", " INFO"},
      {"invoke('update_tray_icon', {useAlertIcon: 1})",
       Json{{"ok", false}, {"value", "invalid args `useAlertIcon` for command `update_tray_icon`: expected a boolean"}}},
      {"invoke('update_tray_icon', {useAlertIcon: false})", Json{{"ok", true}, {"value", nil}}},
      {"invoke('Translate', {textId: 'x'})", Json{{"ok", false}, {"value", "Command Translate not found"}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    Json got = call(fmt::format("cmd{}", i++), c.js);
    EXPECT_EQ(got, c.value) << c.js;
    if (c.frame_type != 0) {
      ipc_client::IpcMessage m = service.read();
      EXPECT_EQ(static_cast<int>(m.message_type), c.frame_type) << c.js;
      EXPECT_EQ(m.payload, c.payload) << c.js;
    }
    if (c.record != nullptr) {
      std::string line = log_line(c.record);
      EXPECT_NE(line.find(c.level), std::string::npos) << c.js << " -> " << line;
    }
  }
  // Nothing else was queued: the next frame is the one sent now.
  EXPECT_EQ(call("last", "invoke('clear_all_notifications')")["ok"], true);
  EXPECT_EQ(service.read().payload, all.SerializeAsString());

  // The history tab without a highlight.
  EXPECT_EQ(call("history", "invoke('open_notification_history', {incidentId: ''})")["ok"], true);
  EXPECT_TRUE(log_has("Opening main application window (highlight: None)"));
  EXPECT_TRUE(fixtures::until([] { return g_app->get_window(windows::MAIN_APP_LABEL).has_value(); }));
  // "handle_close" closes an ordinary window.
  auto main_window = g_app->get_window(windows::MAIN_APP_LABEL);
  ASSERT_TRUE(main_window);
  EXPECT_TRUE(log_has("Page loaded in window 'main-app': app://localhost/app.html#history"));
  EXPECT_TRUE(fixtures::until([&] {
    (void)main_window->eval("window.__QUENLOW__.core.invoke('handle_close')");
    return !g_app->get_window(windows::MAIN_APP_LABEL);
  }));
  EXPECT_TRUE(w.close());
}

// No text from the service or from a page starts a record of its own in the program's log:
// every record that names such a value writes its control characters out. Each text field the
// service sends and each text argument a page gives carries a line break with a record after it
// and a bare carriage return.
TEST(LogRecords, NoTextFromTheServiceOrAPageForgesARecord) {
  const std::string forged = "\n2026-01-01 00:00:00.000  INFO 1 1 svc_client.cpp:1 FORGED\rback";
  const std::string written = "\\n2026-01-01 00:00:00.000  INFO 1 1 svc_client.cpp:1 FORGED\\rback";
  const std::size_t mark = log_text().size();
  shell::Window w = probe_window("forged");

  ui_test::FakeService service;
  service.accept();
  ASSERT_EQ(service.read().message_type, pellis::vantor::IPC_MESSAGE_TYPE_SET_LOCALE_REQUEST);
  // Every text field of `message` (and of the messages it holds) carries the forged text.
  const std::function<void(google::protobuf::Message&)> fill = [&](google::protobuf::Message& message) {
    const google::protobuf::Reflection* reflection = message.GetReflection();
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* field = descriptor->field(i);
      if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING && !field->is_repeated()) {
        reflection->SetString(&message, field, field->name() + forged);
      } else if (field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE && field->is_repeated()) {
        fill(*reflection->AddMessage(&message, field));
      }
    }
  };
  ui::AlertDisplayInfo alert;
  fill(alert);
  alert.set_incident_id("alert" + forged);
  alert.set_product_type(2);
  alert.set_message_title("i18n::title" + forged);
  alert.set_message_body("i18n::body" + forged);
  alert.set_logo_path("/nonexistent/logo" + forged);
  alert.set_icon_path("/nonexistent/icon" + forged);
  // Self-dismissing while focus mode is on: suppressed, with a record naming the incident.
  const fs::path dnd = fs::path(std::getenv("HOME")) / "Library/DoNotDisturb/DB";
  fs::create_directories(dnd);
  fixtures::run_command({"sqlite3", (dnd / "Assertions.db").string(),
                         "CREATE TABLE ZASSERTIONS (ZENDDATE INTEGER); INSERT INTO ZASSERTIONS VALUES(NULL);"});
  ui::AlertDisplayInfo quiet = alert;
  quiet.set_auto_dismiss_enabled(true);
  quiet.set_auto_dismiss_seconds(5);
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, quiet);
  EXPECT_TRUE(fixtures::until([&] {
    return log_text().find("suppressing alert display for incident: alert", mark) != std::string::npos;
  }));
  fs::remove_all(fs::path(std::getenv("HOME")) / "Library/DoNotDisturb");
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_ALERT_DISPLAY_INFO, alert);

  ui::GetEventsResponse events;
  fill(events);
  events.set_success(true);
  events.mutable_events(0)->set_message_title("i18n::event-title" + forged);
  events.mutable_events(0)->set_message_body("i18n::event-body" + forged);
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_RESPONSE, events);
  ui::ExemptionResponse exemption;
  fill(exemption);
  exemption.set_success(false);
  exemption.set_incident_id("exemption" + forged);
  exemption.set_error_message("i18n::error" + forged);
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_EXEMPTION_RESPONSE, exemption);
  // Logged once the link has handled everything before it.
  service.write(pellis::vantor::IPC_MESSAGE_TYPE_GET_EVENTS_REQUEST, std::string());
  auto since_mark_has = [&](const std::string& text) {
    return fixtures::until([&] { return log_text().find(text, mark) != std::string::npos; });
  };
  ASSERT_TRUE(since_mark_has("Unhandled message type: GetEventsRequest"));

  // The page's side: every command with a text argument.
  const std::string text = Json(forged).dump();
  const std::string calls[] = {
      fmt::format("invoke('handle_send', {{text: {}}})", text),
      fmt::format("invoke('delete_notification', {{incidentId: {}}})", text),
      fmt::format("invoke('request_exemption', {{incidentId: {0}, productType: 1, justification: {0}}})", text),
      fmt::format("invoke('translate', {{textId: {0}, params: {{count: {0}}}}})", text),
      fmt::format("invoke('log_from_frontend', {{level: {0}, message: {0}, context: {0}}})", text),
      fmt::format("invoke('log_from_frontend', {{level: 'warn', message: {}}})", text),
      fmt::format("invoke('get_asset_path', {{filename: {}}})", text),
      fmt::format("invoke('get_embedded_svg', {{filename: {}}})", text),
      // The second finds the main window and tells its page.
      fmt::format("invoke('open_notification_history', {{incidentId: {}}})", text),
  };
  int i = 0;
  for (const std::string& call : calls) {
    Json r = run_in_page(w, fmt::format("forged{}", i++),
                         "const invoke = window.__QUENLOW__.core.invoke; return await " + call + ";");
    EXPECT_TRUE(r["ok"].get<bool>()) << call << " -> " << r.dump();
  }
  ASSERT_TRUE(fixtures::until([] { return g_app->get_window(windows::MAIN_APP_LABEL).has_value(); }));
  EXPECT_TRUE(run_in_page(w, "forged-again", "return await window.__QUENLOW__.core.invoke("
                                             "'open_notification_history', {incidentId: " + text + "});")["ok"]
                  .get<bool>());

  const std::string records[] = {
      "suppressing alert display for incident: alert" + written,
      "Received alert: incident_id=alert" + written,
      "Translation key not found: title" + written,
      "Translation key not found: body" + written,
      "[resolve_asset_path] file not found on disk: '/nonexistent/logo" + written,
      "[resolve_icon_path] file not found on disk: '/nonexistent/icon" + written,
      "Translation key not found: event-title" + written,
      "Received ExemptionResponse: success=false, incident_id=exemption" + written,
      "Translation key not found: error" + written,
      "Send button clicked! User typed: " + written,
      "Deleting incident: " + written,
      "Requesting exemption for incident: " + written,
      "Translation key not found: " + written,
      "[Frontend:" + written + "] " + written,
      "[Frontend] " + written,
      "Emitted open-incident event (tab=history, incident=" + written,
  };
  ASSERT_TRUE(since_mark_has("Emitted open-incident event (tab=history, incident="));
  const std::string log = log_text().substr(mark);
  for (const std::string& record : records) EXPECT_NE(log.find(record), std::string::npos) << record;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00.000"), std::string::npos);
  EXPECT_TRUE(fixtures::holds_only_records(log, {getpid()}));

  // The pop-up's card goes, once it is up: a card closed while it is still being shown would
  // come back.
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(since_mark_has("[Frontend:notification] Alert displayed successfully"));
  EXPECT_TRUE(popup->eval("document.getElementById('btn-close').click()"));
  EXPECT_TRUE(fixtures::until([&] { return popup->is_visible() && !*popup->is_visible(); }));
  auto main_app = g_app->get_window(windows::MAIN_APP_LABEL);
  if (main_app) {
    EXPECT_TRUE(main_app->close());
  }
  EXPECT_TRUE(fixtures::until([] { return !g_app->get_window(windows::MAIN_APP_LABEL); }));
  EXPECT_TRUE(w.close());
}

Json card_payload(int product_type, bool exemption_allowed, int placement) {
  return Json{{"incident_id", "inc-card"}, {"product_type", product_type}, {"exemption_update_notification", false},
              {"company_name", "Corvantis"}, {"logo_path", ""}, {"theme_color", "#1976D2"},
              {"message_title", product_type == 3 ? "High memory use" : "Upload blocked"},
              {"message_body", product_type == 3 ? "Memory use stayed above 90 % for 5 minutes."
                                                 : "A file with card numbers was blocked from upload."},
              {"icon_path", ""}, {"popup_placement", placement}, {"exemption_allowed", exemption_allowed},
              {"feedback_max_length", 200}, {"auto_dismiss_enabled", false}, {"auto_dismiss_seconds", 0}};
}

// The card sizes and places its window in physical pixels; closing hides the one pop-up, and
// the next notice shows it again.
TEST(PopupCard, PlacedWithItsMarginsHiddenOnCloseAndShownForTheNextNotice) {
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  unsigned long xid = xid_of(*popup);
  ASSERT_NE(xid, 0u);
  const long margin = 20L * scale();
  const long screen_w = 1280, screen_h = 1024;
  auto map_state = [&] { return fixtures::xwininfo_field(xid, "Map State"); };

  struct Shot {
    const char* name;
    Json payload;
    int placement;
  } shots[] = {
      {"card-dlp-exemption", card_payload(2, true, 2), 2},
      {"card-monitoring", card_payload(3, false, 3), 3},
      {"card-dlp", card_payload(1, false, 2), 2},
  };
  for (const Shot& shot : shots) {
    ASSERT_TRUE(g_app->emit("show-alert", shot.payload));
    ASSERT_TRUE(fixtures::until([&] { return map_state() == "IsViewable"; })) << shot.name;
    long x = 0, y = 0, width = 0, height = 0;
    bool placed = fixtures::until([&] {
      x = field(xid, "Absolute upper-left X");
      y = field(xid, "Absolute upper-left Y");
      width = field(xid, "Width");
      height = field(xid, "Height");
      const long want_y = shot.placement == 2 ? margin : screen_h - height - margin;
      return width >= 480L * scale() && x + width == screen_w - margin && y == want_y;
    });
    EXPECT_TRUE(placed) << shot.name << ": " << x << "," << y << " " << width << "x" << height;
    EXPECT_EQ(width, 480L * scale()) << shot.name;
    EXPECT_TRUE(log_has("Window shown and focused"));
    fixtures::until([] { return false; }, std::chrono::milliseconds(300));  // paint
    fixtures::screenshot(g_artefacts / fmt::format("{}-scale{}.png", shot.name, scale()));

    // The card's own close control: the window is hidden, not destroyed.
    ASSERT_TRUE(popup->eval("document.getElementById('btn-close').click()"));
    EXPECT_TRUE(fixtures::until([&] { return map_state() == "IsUnMapped"; })) << shot.name;
    EXPECT_TRUE(g_app->get_window(windows::POPUP_LABEL).has_value());
  }
}

// The pop-up's web process is killed: its page comes back and shows the next notice, also one
// emitted before the page is back.
TEST(PopupCard, ComesBackAfterItsWebProcessIsKilledAndShowsTheNextNotice) {
  auto popup = g_app->get_window(windows::POPUP_LABEL);
  ASSERT_TRUE(popup);
  ASSERT_TRUE(log_has("Page loaded in window 'main': app://localhost/notification.html"));
  unsigned long xid = xid_of(*popup);
  const std::size_t shown = count_in_log("[Frontend:notification] Alert displayed successfully");
  const std::vector<pid_t> pids = ui_test::web_processes();
  ASSERT_FALSE(pids.empty()) << "no web process found below the test";
  for (pid_t pid : pids) EXPECT_EQ(kill(pid, SIGKILL), 0) << pid;
  ASSERT_TRUE(log_has("Web process of window 'main' crashed; loading its page again"));
  ASSERT_TRUE(g_app->emit("show-alert", card_payload(2, true, 2)));
  EXPECT_TRUE(fixtures::until([&] {
    return count_in_log("[Frontend:notification] Alert displayed successfully") > shown;
  })) << "no card after the web process was killed";
  EXPECT_TRUE(fixtures::until([&] { return fixtures::xwininfo_field(xid, "Map State") == "IsViewable"; }));
  fixtures::until([] { return false; }, std::chrono::milliseconds(300));  // paint
  fixtures::screenshot(g_artefacts / fmt::format("card-after-web-process-killed-scale{}.png", scale()));
  ASSERT_TRUE(popup->eval("document.getElementById('btn-close').click()"));
  EXPECT_TRUE(fixtures::until([&] { return fixtures::xwininfo_field(xid, "Map State") == "IsUnMapped"; }));

  // A page that keeps losing its process is not loaded again and again: the fourth end within
  // the minute waits for the minute. (Last: the pop-up stays without a page until then.)
  for (int end = 2; end <= 4; ++end) {
    SCOPED_TRACE(end);
    const std::string loaded = "Page loaded in window 'main': app://localhost/notification.html";
    ASSERT_TRUE(fixtures::until([&] { return count_in_log(loaded) == static_cast<std::size_t>(end); }));
    for (pid_t pid : ui_test::web_processes()) (void)kill(pid, SIGKILL);
    if (end < 4) {
      ASSERT_TRUE(fixtures::until([&] {
        return count_in_log("Web process of window 'main' crashed; loading its page again") ==
               static_cast<std::size_t>(end);
      }));
    }
  }
  EXPECT_TRUE(log_has("Web process of window 'main' crashed; its page was loaded again 3 times within a "
                      "minute, the next load is in "));
  EXPECT_EQ(count_in_log("Web process of window 'main' crashed; loading its page again"), 3u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* artefacts = std::getenv("QUENLOW_TEST_ARTEFACTS");
  g_artefacts = artefacts != nullptr ? fs::path(artefacts) : fs::temp_directory_path();
  fs::create_directories(g_artefacts);
  ui_test::ProgramShell run;
  run.name = "ui_shell_test";
  run.configure = [](shell::AppConfig& config) {
    g_scope = config.asset_scope;
    // Windows labelled "~..." get no capability: their pages show what an ungranted window
    // operation does.
    for (shell::Capability& cap : config.capabilities) {
      std::replace(cap.windows.begin(), cap.windows.end(), std::string("*"), std::string("[!~]*"));
    }
  };
  run.prepare = [](shell::App& app) {
    app.register_command("report", {{"key", shell::ArgType::String}, {"ok", shell::ArgType::Boolean}},
                         shell::Runs::Inline, [](const shell::CommandCall& c) -> base::Result<Json> {
                           {
                             std::lock_guard lock(g_reports_mutex);
                             g_reports[c.args["key"].get<std::string>()] =
                                 Json{{"ok", c.args["ok"]}, {"value", c.args.value("value", Json())}};
                           }
                           g_reports_cv.notify_all();
                           return Json(nullptr);
                         });
  };
  // The run's temporary files (the tray images) land in TMPDIR: the tray's image folder goes
  // with the run.
  run.check_after = [](const fs::path& tmp) {
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.path().filename().string().rfind("quenlow-tray-", 0) == 0) {
        std::fprintf(stderr, "FAILED: the tray image folder %s outlived the run\n", entry.path().c_str());
        return false;
      }
    }
    return true;
  };
  return ui_test::run_in_program_shell(run, &g_app, &g_log);
}
