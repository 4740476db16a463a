// The desktop program's web-view shell: windows hosting web views, the page API injected into
// every page, page commands and page events, the app:// and asset:// schemes, a tray icon,
// main-thread dispatch, run events and a per-user single-instance lock. Built on GTK 3 and
// WebKitGTK; nothing here names GTK types, so callers need no GTK headers.
//
// Threads: the GTK main loop runs on the thread that calls `App::run` (the process's main
// thread). Every handle below (`App`, `Window`, `Tray`) is cheap to copy and may be used from any
// thread: operations that touch GTK run on the main thread and the caller waits for them (run
// inline when the caller already is the main thread). Task commands run on the shell's own
// runtime (`App::runtime`, an Asio io_context with worker threads of its own).
//
// Page side (the injected script; see page_api.js):
//   window.__QUENLOW__.core.invoke(cmd, args)       -> Promise (JSON result / error text)
//   window.__QUENLOW__.core.convertFileSrc(path)    -> "asset://localhost/<encoded path>"
//   window.__QUENLOW__.event.listen(name, handler)  -> unlisten function; handler({event, payload})
//   window.__QUENLOW__.window.getCurrentWindow()    -> show, hide, close, setFocus, center,
//       startDragging, setSize({width,height}), setPosition({x,y}), innerSize(), outerSize(),
//       outerPosition(), scaleFactor(), isVisible(), currentMonitor() (sizes and positions in
//       physical pixels; each returns a Promise)
//   window.__QUENLOW_INTERNALS__.invoke / .convertFileSrc: the same calls.
//
// Native side, in short:
//   shell::App app(config);                       // before run; builds nothing yet
//   app.register_command("name", {{"text", ArgType::String}}, Runs::Inline,
//                        [](const CommandCall& c) -> base::Result<Json> { ... });
//   app.emit("show-alert", payload);              // any thread; every page, in order
//   app.get_window("main")->show();
//   app.run_on_main([]{ ... });                   // fire and forget
//   app.run_on_main_sync([]{ ... });              // waits; inline on the main thread
//   app.manage(std::make_shared<State>());  app.state<State>();
//   app.run(setup, on_run_event);                 // never returns
//
// Events reach the pages whose page API has run (document start) and that listen to them; an
// event emitted while a page is still being created, or before it listens, is not kept for it,
// unless its window names the event among those kept until the page listens (WindowConfig);
// such an event stays kept until the page has run it, so that a page whose web process dies
// first does not lose it. What a window keeps is bounded (KEPT_EVENTS_MAX events, KEPT_EVENT_BYTES_MAX bytes of
// payload; the oldest go first) and dropped when its page fails to load. QUENLOW_DEBUG_CONSOLE=1
// in the environment copies the pages' console messages to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ui/backend/shell/config.h"

namespace boost::asio {
class io_context;
}

namespace shell {

using Json = nlohmann::json;

class AppImpl;
class WindowImpl;
class TrayImpl;

// What one window keeps for a page that does not listen yet: at most this many events and this
// many bytes of payload.
inline constexpr std::size_t KEPT_EVENTS_MAX = 100;
inline constexpr std::size_t KEPT_EVENT_BYTES_MAX = 16 * 1024 * 1024;

// Physical pixels (device pixels): logical GTK units times the window's scale factor.
struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// The monitor a window is on: its whole area and its work area (less panels), in physical pixels.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

// What a window reports to its event handler (from GTK and web-view signals). WebProcessEnded:
// the process running the window's page has ended (crashed, killed, out of memory); the page is
// gone until it is loaded again (`Window::reload`), and events kept for it wait for the new one.
enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed, Focused, Unfocused, WebProcessEnded };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  std::string reason;  // WebProcessEnded: why, in words ("crashed", "exceeded its memory limit")
};

// One native window with its web view. A handle: copies refer to the same window; once the
// window is destroyed every operation fails with "window not found".
class Window {
 public:
  Window() = default;

  [[nodiscard]] const std::string& label() const;

  base::Status show() const;
  base::Status hide() const;
  base::Status close() const;  // destroys the window ("close requested" then "destroyed")
  base::Status set_focus() const;
  base::Status center() const;
  base::Status start_dragging() const;  // begins a move with the pointer's current position
  base::Status set_size(PhysicalSize size) const;          // inner size
  base::Status set_position(PhysicalPosition pos) const;   // outer (frame) position
  base::Result<PhysicalSize> inner_size() const;
  base::Result<PhysicalSize> outer_size() const;
  base::Result<PhysicalPosition> outer_position() const;
  base::Result<double> scale_factor() const;
  base::Result<Monitor> current_monitor() const;
  base::Result<bool> is_visible() const;
  base::Result<bool> is_minimized() const;
  base::Result<bool> is_focused() const;
  base::Status set_always_on_top(bool on) const;
  // Runs a script in the window's page; its result is dropped.
  base::Status eval(std::string script) const;
  // Loads the window's current page again (also after its web process has ended); before any
  // page of the window has committed, the page it was built with.
  base::Status reload() const;
  // One handler per window; a later call replaces it. Runs on the main thread.
  base::Status on_window_event(std::function<void(const WindowEvent&)> handler) const;

  // The X11 window id (0 while the window is not realised); for the native layer and tests.
  base::Result<unsigned long> xid() const;
  // The X server's current time (milliseconds, wrapping at 2^32) as the window's focus requests
  // carry it.
  base::Result<std::uint32_t> server_time() const;
  // The GtkWindow* as an opaque pointer, for the native layer (use on the main thread only).
  [[nodiscard]] void* native_handle() const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class AppImpl;
  friend class App;
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<WindowImpl> impl_;
};

// Arguments a command takes: its key in the page's argument object and its JSON type. A
// required argument that is absent or null, or any argument of another type, fails the call
// with "invalid args `{key}` for command `{name}`: ..." before the body runs.
enum class ArgType { String, Integer, Number, Boolean, Object, StringMap, Any };
struct ArgSpec {
  std::string key;
  ArgType type = ArgType::Any;
  bool optional = false;
};

// Where a command body runs: inline on the main thread (where the bridge delivers the call) or
// as a task on the shell's runtime, the reply posted back to the page when it ends.
enum class Runs { Inline, Task };

struct CommandCall {
  std::string name;
  Json args;      // always an object; the declared keys are checked
  Window window;  // the calling window
};

// A command resolves the page's promise with its JSON value or rejects it with the error's
// outermost text.
using CommandHandler = std::function<base::Result<Json>(const CommandCall&)>;
// A task command that finishes later: it calls `reply` exactly once, from any thread.
using Reply = std::function<void(base::Result<Json>)>;
using AsyncCommandHandler = std::function<void(const CommandCall&, Reply reply)>;

// A tray icon (StatusNotifier, or an XEmbed icon when no host is on the session bus).
enum class TrayEventKind { Click, DoubleClick };
struct TrayEvent {
  std::string id;
  TrayEventKind kind = TrayEventKind::Click;
  int button = 1;
  bool button_down = true;
};
struct TrayOptions {
  std::string id;
  std::string png;  // the image as PNG bytes
  std::string tooltip;
  std::string title;
  std::function<void(const TrayEvent&)> on_event;
};
class Tray {
 public:
  Tray() = default;
  [[nodiscard]] const std::string& id() const;
  base::Status set_visible(bool visible) const;
  base::Result<bool> is_visible() const;
  base::Status set_icon(std::string png) const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class AppImpl;
  friend class App;
  explicit Tray(std::shared_ptr<TrayImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TrayImpl> impl_;
};

// Run events, handed to the run-event handler on the main thread.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, WindowEvent, Reopen };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;        // ExitRequested
  WindowEvent window_event{};          // WindowEvent
  bool has_visible_windows = false;    // Reopen
  // ExitRequested: keeps the program running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

class App {
 public:
  // Sets up nothing yet: GTK starts in `run`.
  explicit App(AppConfig config);
  App(const App&) = default;
  App& operator=(const App&) = default;

  [[nodiscard]] const AppConfig& config() const;

  // Commands, registered before or after `run` starts (any thread). A second registration of
  // a name replaces the first.
  void register_command(const std::string& name, std::vector<ArgSpec> args, Runs runs,
                        CommandHandler handler) const;
  void register_async_command(const std::string& name, std::vector<ArgSpec> args,
                              AsyncCommandHandler handler) const;

  // Sends `payload` to every page's listeners of `name`. Any thread; events leave in the order
  // of the calls. Fails only when the payload cannot be written as JSON.
  base::Status emit(const std::string& name, const Json& payload) const;
  // The same with the payload given as JSON text (for payloads whose members keep an order of
  // their own). The text must be one JSON value.
  base::Status emit_json_text(const std::string& name, std::string payload_json) const;

  // Tests: holds back the loading of the app's pages (their files go unanswered) until
  // `release_page_loads`, to see what a page that loads late gets. Any thread, also before `run`.
  void hold_page_loads() const;
  void release_page_loads() const;
  // How many page loads are held back now (each waits for its page's file).
  [[nodiscard]] std::size_t held_page_loads() const;

  // Builds a window (any thread; the build runs on the main thread and this waits for it).
  // Fails when the label is taken or the page is not an app page.
  base::Result<Window> build_window(const WindowConfig& config) const;
  [[nodiscard]] std::optional<Window> get_window(const std::string& label) const;
  [[nodiscard]] std::vector<Window> windows() const;

  base::Result<Tray> create_tray(TrayOptions options) const;
  [[nodiscard]] std::optional<Tray> tray_by_id(const std::string& id) const;

  // Main-thread dispatch. `run_on_main` fails once the loop has ended.
  base::Status run_on_main(std::function<void()> task) const;
  base::Status run_on_main_sync(const std::function<void()>& task) const;
  [[nodiscard]] bool on_main_thread() const;

  // The shell's own runtime (worker threads started on first use).
  boost::asio::io_context& runtime() const;

  // State registry: one shared object per type. `manage` keeps the first one registered and
  // returns false for a later one.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // Asks the loop to end; the run-event handler sees ExitRequested and may prevent it.
  void request_exit(int code) const;
  // Hands a run event to the run-event handler (the system's reopen request has no source on
  // this platform; tests and future sources use this). Main thread.
  void dispatch_run_event(RunEvent& event) const;

  // Starts GTK, builds the configured windows, calls `setup` once the loop is ready (an error
  // there ends the program with status 1 after logging it) and runs the loop. Returns the exit
  // code once an exit request was not prevented.
  using Setup = std::function<base::Status(App&)>;
  using RunEventHandler = std::function<void(App&, RunEvent&)>;
  int run(Setup setup, RunEventHandler on_run_event);

  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  [[nodiscard]] const std::shared_ptr<AppImpl>& impl() const { return impl_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppImpl> impl_;
};

}  // namespace shell
