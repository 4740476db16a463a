// The shell's windows: building a window with its page, the GTK signals it answers, and the
// window operations of `Window`.
#include <gdk/gdkx.h>
// X11 defines Status as a macro; this code means base::Status.
#undef Status

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "ui/backend/shell/shell_impl.h"

namespace shell {

namespace {

// Shared by `with_window` for both ways a window can be missing: its application has gone, or its
// GTK window has been destroyed. The plain error converts to whichever `Status` or `Result` the
// caller returns.
base::Error window_gone() { return base::Error(base::Code::NotFound, "window not found"); }

// An app page URL: "app://localhost/" + the page's relative URL.
std::string app_url(const std::string& relative) {
  // Leading slashes are dropped so that one slash follows the origin: "//index.html" and
  // "index.html" give the same address, and an empty URL gives the origin with a bare slash.
  // `on_decide_policy` lets a page load only if its address starts with the origin and that slash,
  // so the two must stay in step.
  std::string rel = relative;
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  return fmt::format("{}/{}", APP_ORIGIN, rel);
}

// GTK works in logical units and the public API in physical pixels. `llround` rounds halves away
// from zero: 100.5 at scale 2 gives 201.
std::int64_t to_physical(double logical, int scale) {
  return static_cast<std::int64_t>(std::llround(logical * scale));
}
// Pins a window the user may not resize to `width` x `height` logical units.
void pin_size(GtkWindow* window, int width, int height) {
  // Fields outside the mask passed below are ignored, so only the minimum and maximum count. With
  // both equal, the window manager has one size left to allow; a later resize has to replace the
  // hints as well, as `set_size` does.
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The cast to double keeps the fraction until rounding: 101 pixels at scale 2 is 50.5 and gives
// 51, where integer division would give 50. An odd pixel count therefore does not survive a round
// trip: 51 logical units are 102 pixels.
int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>(std::llround(static_cast<double>(physical) / scale));
}

// A window without a GdkWindow has no place on screen yet, so the primary monitor stands in. A
// display may name no primary monitor; the first one is then taken. The result is null when the
// display has no monitor, which callers must check.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// Asking the server for its time is a round trip (a property change, then the wait for its
// notice) that holds the main thread while the server is busy, for instance with the window
// manager taking in a window being shown. The server's clock runs at the pace of ours, so it is
// asked once and then read off the monotonic clock; the reading is a lower bound (taken before
// the answer arrived), so no timestamp lies in the server's future. It is taken again after a
// while, so that the clocks of a server on another machine cannot drift apart from ours.
guint32 server_time(GdkWindow* window) {
  using Clock = std::chrono::steady_clock;
  constexpr auto READ_AGAIN_AFTER = std::chrono::seconds(10);
  struct Reading {
    // Null until the first reading, so the first call differs from any real display and asks the
    // server.
    GdkDisplay* display = nullptr;
    guint32 server = 0;
    Clock::time_point at;
  };
  // One reading shared by the windows of a display. It has no lock: the callers reach it through
  // `with_window`, on the main thread.
  static Reading last;
  GdkDisplay* display = gdk_window_get_display(window);
  const Clock::time_point now = Clock::now();
  if (last.display != display || now - last.at > READ_AGAIN_AFTER) {
    const guint32 server = gdk_x11_get_server_time(window);
    // The clock is read again here instead of reusing `now`, because the round trip may have taken
    // long. Counting from `now` would add that wait to later results and could put them ahead of
    // the server.
    last = Reading{display, server, Clock::now()};
    return server;
  }
  // For example, a server time of 5000 read 1200 ms ago gives 6200. Near the top of the 32-bit
  // range, 4294967000 plus 500 wraps to 204.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last.at).count();
  return last.server + static_cast<guint32>(elapsed);  // wraps around as the server's time does
}

// --- GTK signal handlers -------------------------------------------------------------------

struct WindowSignalData {
  // Weak, because these records live inside GTK's signal closures: strong pointers would keep the
  // application and the window's state alive for as long as the widgets are connected.
  std::weak_ptr<AppImpl> app;
  std::weak_ptr<WindowImpl> window;
};

// The strong pointer returned keeps the window's state alive while a handler runs, even if the
// handler takes the window out of the application's map. It is null once the state is gone.
std::shared_ptr<WindowImpl> find_window(const WindowSignalData* data) { return data->window.lock(); }

// GTK sends one configure event for moves and resizes alike, so the last known geometry tells
// which of the two happened; an event that changes neither is not reported.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (!app || !w) return FALSE;
  bool resized = event->width != w->last_width || event->height != w->last_height;
  bool moved = event->x != w->last_x || event->y != w->last_y;
  // Stored before the events go out, so that a handler that moves or resizes the window again is
  // compared with the new geometry and not the old one.
  w->last_width = event->width;
  w->last_height = event->height;
  w->last_x = event->x;
  w->last_y = event->y;
  if (resized) app->handle_window_event(w, WindowEventKind::Resized);
  if (moved) app->handle_window_event(w, WindowEventKind::Moved);
  // FALSE lets GTK's own configure handling run, which lays out the contents at the new size.
  return FALSE;
}

// Listeners are told but cannot stop the close. With FALSE, GTK destroys the window, which leads
// to `on_destroy` and the `Destroyed` event.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (app && w) app->handle_window_event(w, WindowEventKind::CloseRequested);
  return FALSE;  // the close goes ahead
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (app && w) app->handle_window_event(w, WindowEventKind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (app && w) app->handle_window_event(w, WindowEventKind::Unfocused);
  return FALSE;
}

// The local `w` matters here: `window_destroyed` erases the map's pointer to the window, and the
// state must last until the final event has been delivered.
void on_destroy(GtkWidget*, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (app && w) app->window_destroyed(w);
}

// GLib calls this when a connection's closure is finalized, once for each record that `connect`
// allocated.
void free_signal_data(gpointer data, GClosure*) { delete static_cast<WindowSignalData*>(data); }

// The page's call waits on a promise, so a message for a window that is gone is answered with an
// error. TRUE tells WebKit that the reply is taken care of here, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (!app || !w) {
    webkit_script_message_reply_return_error_message(reply, "window not found");
    return TRUE;
  }
  app->handle_bridge(w.get(), message, reply);
  return TRUE;
}

// Only the app's own pages are shown: any navigation elsewhere (a link, a dropped file, a
// script setting location) is refused, so no other content ever gets the page API.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those on a response, return FALSE and keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A missing address becomes an empty one, which fails the prefix test and is refused.
  std::string_view u = uri != nullptr ? uri : "";
  // The slash after the origin is part of the test: without it, a host whose name merely begins
  // with the same letters would match. A request for a new window is refused even for an app page,
  // since the type is tested too.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      has_prefix(u, fmt::format("{}/", APP_ORIGIN))) {
    return FALSE;
  }
  logger::write_library_log(logger::Level::Warn, "shell",
                            fmt::format("Navigation refused: {}", text::escape_control(u)));
  // The decision has to be answered before TRUE is returned, because TRUE stops WebKit from
  // applying its default.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto w = find_window(data);
  // A new document listens to nothing yet: kept events wait for its own listeners.
  if (event == WEBKIT_LOAD_STARTED && w) w->listened.clear();
  // `w` may be null from here on, so the log line falls back to an empty label.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Tested first so that the message is not formatted and escaped when debug logging is off.
  if (logger::enabled(logger::Level::Debug)) {
    logger::write_library_log(logger::Level::Debug, "shell",
                              fmt::format("Page loaded in window '{}': {}",
                                          w ? w->label : std::string(),
                                          text::escape_control(uri ? uri : "")));
  }
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated on request";
  }
  // Reached for a reason outside the cases above, such as one added by a newer WebKit.
  return "ended";
}

// The page is gone with its process: no document listens to anything until a new one does.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  if (!app || !w) return;
  // Comes before the event, so a handler that reloads the page in answer starts with the old
  // page's state already dealt with.
  app->page_gone(*w);
  app->handle_window_event(w, WindowEventKind::WebProcessEnded, termination_reason(reason));
}

// A load that another load replaced, or that the navigation policy stopped, leaves a page that
// is still to come or still there; any other failure leaves none that could listen.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer user_data) {
  auto* data = static_cast<WindowSignalData*>(user_data);
  auto app = data->app.lock();
  auto w = find_window(data);
  // FALSE in this handler leaves WebKit to its default, which shows its own error page.
  if (!app || !w || error == nullptr) return FALSE;
  // Both codes are matched with their error domain, since the numbers alone can repeat between
  // domains. The second one also covers loads that `on_decide_policy` refused.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  app->page_failed(*w, error->message != nullptr ? error->message : "");
  return FALSE;
}

// Each connection gets its own heap copy of the record, so `data` may be a local of the caller and
// one connection can end without affecting the others. The handler's signature must match the
// signal, because `G_CALLBACK` casts its type away.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const WindowSignalData& data) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new WindowSignalData(data),
                        free_signal_data, GConnectFlags(0));
}

}  // namespace

// --- AppImpl: window events and building -------------------------------------------------------

void AppImpl::handle_window_event(const std::shared_ptr<WindowImpl>& window, WindowEventKind kind,
                                  std::string reason) {
  // The window's own handler hears the event first, then the application through the run event.
  // Both run on the calling thread, and callers must not hold `mutex`, since a handler may call
  // back into functions that lock it.
  WindowEvent event{window->label, kind, std::move(reason)};
  if (window->handler) window->handler(event);
  RunEvent run_event;
  run_event.kind = RunEvent::Kind::WindowEvent;
  run_event.window_event = event;
  deliver_run_event(run_event);
}

void AppImpl::window_destroyed(const std::shared_ptr<WindowImpl>& window) {
  // Cleared before any event goes out: a call made on this window from a `Destroyed` handler then
  // finds a null pointer in `with_window` and gets "window not found" instead of touching a dead
  // widget.
  window->window = nullptr;
  window->view = nullptr;
  // This drops the reference taken when the manager was created; the web view holds its own. The
  // null test and the reset keep a repeated call from releasing it twice.
  if (window->content != nullptr) {
    webkit_user_content_manager_unregister_script_message_handler(window->content, "quenlow");
    g_object_unref(window->content);
    window->content = nullptr;
  }
  bool none_left = false;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(window->label);
    // The pointer is compared as well as the label, so an entry that belongs to another window
    // with the same label stays in the map.
    if (it != windows.end() && it->second == window) windows.erase(it);
    none_left = windows.empty();
  }
  // Delivered after the lock is released and the window has left the map, so listeners no longer
  // find it there. The exit request for the last window follows, after its `Destroyed` event.
  handle_window_event(window, WindowEventKind::Destroyed);
  if (none_left) exit_requested(std::nullopt);
}

base::Result<Window> AppImpl::build_window_on_main(const WindowConfig& wc) {
  {
    // The label is checked before any widget exists, so a duplicate costs no cleanup. The lock is
    // not held while GTK and WebKit build the window; builds cannot overlap because they run on
    // the main thread.
    std::lock_guard lock(mutex);
    if (windows.count(wc.label) != 0)
      return base::Error(base::Code::AlreadyExists,
                         fmt::format("a window with label `{}` already exists", wc.label));
  }
  auto impl = std::make_shared<WindowImpl>();
  impl->label = wc.label;
  impl->url = app_url(wc.url);
  // Weak, because the application's map owns the windows: a strong pointer back would form a cycle
  // that is never freed.
  impl->app = weak_from_this();
  impl->kept_events.insert(wc.events_kept_until_listened.begin(), wc.events_kept_until_listened.end());

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_decorated(window, wc.decorations);
  gtk_window_set_keep_above(window, wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, wc.skip_taskbar);
  // A window the user may not resize is still resizable by the program: its size is pinned
  // through the size hints (minimum = maximum), which the window manager enforces. GTK's own
  // non-resizable mode would size it to the page's natural size, which never shrinks below the
  // page's current viewport, so a smaller size could never be set.
  gtk_window_set_resizable(window, TRUE);

  double width = wc.width, height = wc.height;
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // The window is not realized yet and so is on no monitor. Without any monitor, both the size
  // limit and the centering are skipped.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr && (wc.work_area_margin_x > 0 || wc.work_area_margin_y > 0)) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The margin counts on both sides: a work area 1920 wide with a margin of 40 caps the width at
    // 1840, so 2000 becomes 1840 and 1200 stays. A margin on one axis alone still caps the other
    // at the full work area. The floor of 1 covers margins wider than the area.
    width = std::min(width, std::max(1.0, area.width - 2 * wc.work_area_margin_x));
    height = std::min(height, std::max(1.0, area.height - 2 * wc.work_area_margin_y));
  }
  int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
  gtk_window_set_default_size(window, w, h);
  if (!wc.resizable) {
    // Remembered so that `set_size` knows to move the pin along with the size.
    impl->fixed_size = true;
    pin_size(window, w, h);
  }
  if (wc.center && monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The area's origin is added because panels or other monitors shift it: for an area at (0, 32)
    // of 1920 x 1048, a window of 800 x 600 goes to (560, 256). The frame does not exist yet, so
    // its borders are not counted, unlike in `Window::center`.
    gtk_window_move(window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }
  if (!wc.icon_png.empty()) {
    // The stream reads the configuration's bytes in place, without a copy. The image is decoded in
    // full by the next call, so the stream can be released right after it.
    GInputStream* stream = g_memory_input_stream_new_from_data(wc.icon_png.data(),
                                                               static_cast<gssize>(wc.icon_png.size()), nullptr);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (icon == nullptr) {
      // GTK itself holds a reference to a toplevel window, so it has to be destroyed explicitly.
      // No signal is connected and the map has no entry yet, so this failure raises no window
      // events.
      gtk_widget_destroy(widget);
      return base::Error("Failed to load window icon from memory");
    }
    gtk_window_set_icon(window, icon);
    // The window keeps its own reference to the icon.
    g_object_unref(icon);
  }
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    // The visual must be chosen before the window is realized further down, as it is fixed when
    // the X window is created. A screen without an alpha visual gives null, and the window keeps
    // its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both this script and the configured one run at document start, before the page's own scripts,
  // and in the top frame only: an embedded frame gets neither.
  std::string api(embedded_shell_file("page_api.js").value_or(""));
  WebKitUserScript* script = webkit_user_script_new(
      api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!wc.initialization_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(
        wc.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  // The name must match the detail of the signal connected below and the name unregistered in
  // `window_destroyed`. The null world is the page's own, so the page's scripts can reach the
  // handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quenlow", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Only the presence of the variable counts: set to "0" or to nothing, it still turns the console
  // output on.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, getenv("QUENLOW_DEBUG_CONSOLE") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context and the content manager can be given only at construction, hence `g_object_new`
  // with properties. The view takes its own references, so the settings are released here while
  // the manager stays held for `impl->content`.
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                   "user-content-manager", content, "settings",
                                                   settings, nullptr));
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  if (wc.transparent) {
    // The view paints an opaque background by default, which would hide the transparent window
    // behind it.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  // Filled in before the signals are connected, so a handler finds the window's state complete.
  impl->window = window;
  impl->view = view;
  impl->content = content;

  WindowSignalData data{weak_from_this(), impl};
  connect(widget, "configure-event", on_configure, data);
  connect(widget, "delete-event", on_delete, data);
  connect(widget, "focus-in-event", on_focus_in, data);
  connect(widget, "focus-out-event", on_focus_out, data);
  connect(widget, "destroy", on_destroy, data);
  connect(content, "script-message-with-reply-received::quenlow", on_script_message, data);
  connect(view, "decide-policy", on_decide_policy, data);
  connect(view, "load-changed", on_load_changed, data);
  connect(view, "load-failed", on_load_failed, data);
  connect(view, "web-process-terminated", on_web_process_terminated, data);

  {
    // The window enters the map before its page starts to load, so it can be looked up by label by
    // the time the page sends its first message.
    std::lock_guard lock(mutex);
    windows[wc.label] = impl;
  }
  gtk_widget_show(view_widget);
  // Realizing creates the X window without showing it. A window built hidden thus already has an X
  // id and can be asked for the server's time, and `Window::show` has a GdkWindow to pass on.
  gtk_widget_realize(widget);
  webkit_web_view_load_uri(view, impl->url.c_str());
  if (wc.visible) gtk_widget_show(widget);
  return Window(impl);
}

// --- Window ----------------------------------------------------------------------------------

namespace {
// Null for an empty `Window` handle as well as for an application that is gone; `with_window`
// treats both alike.
std::shared_ptr<AppImpl> app_of(const std::shared_ptr<WindowImpl>& impl) {
  return impl ? impl->app.lock() : nullptr;
}

// Runs `fn(GtkWindow*, WindowImpl&)` on the main thread for a live window.
template <class F>
auto with_window(const std::shared_ptr<WindowImpl>& impl, F fn)
    -> decltype(fn(static_cast<GtkWindow*>(nullptr), *impl)) {
  auto app = app_of(impl);
  if (!app) return window_gone();
  return on_main(app.get(), [&]() -> decltype(fn(static_cast<GtkWindow*>(nullptr), *impl)) {
    // Checked on the main thread, where `window_destroyed` clears the pointer, so the window
    // cannot vanish between this test and the use of it in `fn`. The explicit return type lets the
    // error and the result of `fn` share one lambda.
    if (impl->window == nullptr) return window_gone();
    return fn(impl->window, *impl);
  });
}

// Moves the window's frame to (x, y), in logical pixels. A move sent while the window is hidden
// can reach the X server while the window manager is still withdrawing the window, which then
// goes back where its frame was: such a move is sent again when the window is shown.
void move_window(GtkWindow* w, WindowImpl& impl, int x, int y) {
  // Only the latest position is kept: after moves to (10, 10) and (50, 60) while hidden, showing
  // the window repeats the second. A move of a mapped window drops any kept position, which would
  // otherwise undo it at the next show.
  gtk_window_move(w, x, y);
  if (gtk_widget_get_mapped(GTK_WIDGET(w))) {
    impl.move_on_show.reset();
  } else {
    impl.move_on_show = std::pair(x, y);
  }
}
}  // namespace

const std::string& Window::label() const {
  static const std::string empty;
  return impl_ ? impl_->label : empty;
}

base::Status Window::show() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl& impl) -> base::Status {
    // The window is shown first, as the repeated move is meant for a window that is being mapped.
    // Presenting comes last, with a real server time: a window manager that guards against focus
    // stealing may ignore a request with an old or missing timestamp.
    gtk_widget_show(GTK_WIDGET(w));
    if (impl.move_on_show) {
      gtk_window_move(w, impl.move_on_show->first, impl.move_on_show->second);
      impl.move_on_show.reset();
    }
    gtk_window_present_with_time(w, shell::server_time(gtk_widget_get_window(GTK_WIDGET(w))));
    return {};
  });
}

base::Status Window::hide() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Status {
    // The window stays in the application's map with its page loaded, so hiding the last window
    // does not request an exit.
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

// GTK sends the delete event later from the main loop, so success means that the close was
// requested. The window's events follow after this call.
base::Status Window::close() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Status {
    // As a close by the user: "close requested", then the window goes.
    gtk_window_close(w);
    return {};
  });
}

base::Status Window::set_focus() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Status {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // Presenting raises the window and also shows it if it was hidden. `GDK_CURRENT_TIME` stands
    // in when there is no GdkWindow to ask the server through.
    gtk_window_present_with_time(w, gw != nullptr ? shell::server_time(gw) : GDK_CURRENT_TIME);
    return {};
  });
}

base::Status Window::center() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl& impl) -> base::Status {
    GdkMonitor* monitor = monitor_of(w);
    if (monitor == nullptr) return base::Error("no monitor");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // The frame, with title bar and borders, is known only for a mapped window. Before that the
    // content size is used, so a decorated window centered while hidden can sit off by half its
    // borders.
    if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    move_window(w, impl, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

base::Status Window::start_dragging() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Status {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return base::Error("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the left one, taken to be held down at the pointer's place on the screen. From
    // here the window manager runs the drag, so the call returns before the move has ended.
    gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
    return {};
  });
}

base::Status Window::set_size(PhysicalSize size) const {
  return with_window(impl_, [size](GtkWindow* w, WindowImpl& impl) -> base::Status {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    // GTK accepts no size below 1, so a request of 0 becomes 1.
    int width = std::max(1, to_logical(size.width, scale));
    int height = std::max(1, to_logical(size.height, scale));
    // The pin moves first: with the old hints still in force, a window pinned at 400 x 300 would
    // be held there when asked for 300 x 200.
    if (impl.fixed_size) pin_size(w, width, height);
    gtk_window_resize(w, width, height);
    return {};
  });
}

base::Status Window::set_position(PhysicalPosition pos) const {
  return with_window(impl_, [pos](GtkWindow* w, WindowImpl& impl) -> base::Status {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    move_window(w, impl, to_logical(pos.x, scale), to_logical(pos.y, scale));
    return {};
  });
}

base::Result<PhysicalSize> Window::inner_size() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<PhysicalSize> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int width = 0, height = 0;
    // The content size, without the window manager's frame. The physical values are multiples of
    // the scale: 801 units at scale 2 give 1602.
    gtk_window_get_size(w, &width, &height);
    return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
  });
}

base::Result<PhysicalSize> Window::outer_size() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<PhysicalSize> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      return PhysicalSize{to_physical(frame.width, scale), to_physical(frame.height, scale)};
    }
    // An unmapped window has no frame to measure, so the outer size equals the inner one until it
    // is shown.
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
  });
}

base::Result<PhysicalPosition> Window::outer_position() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<PhysicalPosition> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
  });
}

base::Result<double> Window::scale_factor() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<double> {
    // GTK 3 reports whole scale factors, so the double never carries a fraction.
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  });
}

base::Result<Monitor> Window::current_monitor() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<Monitor> {
    GdkMonitor* monitor = monitor_of(w);
    if (monitor == nullptr) return base::Error(base::Code::NotFound, "no monitor");
    // The monitor's own scale is used for its geometry and not the window's, though the two
    // normally agree for the monitor the window is on.
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &area);
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may not know the model; the name is then empty.
    m.name = model != nullptr ? model : "";
    m.position = {to_physical(geometry.x, scale), to_physical(geometry.y, scale)};
    m.size = {to_physical(geometry.width, scale), to_physical(geometry.height, scale)};
    m.work_area_position = {to_physical(area.x, scale), to_physical(area.y, scale)};
    m.work_area_size = {to_physical(area.width, scale), to_physical(area.height, scale)};
    m.scale_factor = scale;
    return m;
  });
}

base::Result<bool> Window::is_visible() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<bool> {
    // This is the widget's shown flag, not what can be seen: a minimized or covered window still
    // counts as visible.
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  });
}

base::Result<bool> Window::is_minimized() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // Without a GdkWindow there is no state to read, and the answer is false instead of an error.
    return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

base::Result<bool> Window::is_focused() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<bool> {
    return static_cast<bool>(gtk_window_has_toplevel_focus(w));
  });
}

base::Status Window::set_always_on_top(bool on) const {
  return with_window(impl_, [on](GtkWindow* w, WindowImpl&) -> base::Status {
    gtk_window_set_keep_above(w, on);
    return {};
  });
}

base::Status Window::eval(std::string script) const {
  return with_window(impl_, [&script](GtkWindow*, WindowImpl& impl) -> base::Status {
    // The length -1 means that the script ends at its first NUL. No callback is passed, so success
    // means that the script was handed to WebKit; its result and any exception it throws are not
    // reported.
    webkit_web_view_evaluate_javascript(impl.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

base::Status Window::reload() const {
  return with_window(impl_, [](GtkWindow*, WindowImpl& impl) -> base::Status {
    // WebKit reloads the page that last committed. Before the first one has, a reload only
    // starts a web process with nothing in it: the window's page is loaded from its address.
    WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(impl.view);
    if (webkit_back_forward_list_get_current_item(history) == nullptr) {
      webkit_web_view_load_uri(impl.view, impl.url.c_str());
    } else {
      webkit_web_view_reload(impl.view);
    }
    return {};
  });
}

base::Status Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  return with_window(impl_, [&handler](GtkWindow*, WindowImpl& impl) -> base::Status {
    // Replaces the previous handler, as a window has one. An empty function removes it, since
    // `handle_window_event` tests the handler before calling it. The assignment runs on the main
    // thread, where the handler is also called.
    impl.handler = std::move(handler);
    return {};
  });
}

base::Result<std::uint32_t> Window::server_time() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<std::uint32_t> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // An error and not a zero, because 0 is `GDK_CURRENT_TIME` and a caller could take it for a
    // valid timestamp.
    if (gw == nullptr) return base::Error("window not realised");
    return static_cast<std::uint32_t>(shell::server_time(gw));
  });
}

base::Result<unsigned long> Window::xid() const {
  return with_window(impl_, [](GtkWindow* w, WindowImpl&) -> base::Result<unsigned long> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw == nullptr) return base::Error("window not realised");
    // The cast inside GDK holds for the X11 backend only; a GdkWindow of another backend has no X
    // id.
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
  });
}

// This is the `GtkWindow` pointer, not the X id that `xid` returns. It is borrowed: null for an
// empty handle and again after `window_destroyed`, so it should not be kept.
void* Window::native_handle() const { return impl_ ? impl_->window : nullptr; }

}  // namespace shell
