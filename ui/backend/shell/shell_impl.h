// Internals shared by the shell's source files (GTK types allowed here only).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ui/backend/shell/shell.h"

namespace shell {

// The pseudo-hosts of the shell's schemes.
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";

// The embedded pages (generated from ui/frontend at build time), looked up by path ("/app.html").
std::optional<std::string_view> embedded_page(std::string_view path);
// The shell's own embedded files: "page_api.js", "shell.json", "icon.png".
std::optional<std::string_view> embedded_shell_file(std::string_view name);

// Scheme handlers (schemes.cpp).
void register_schemes(WebKitWebContext* context, AppImpl* app);
// Answers one app:// request with its embedded page file (main thread).
void serve_app_request(WebKitURISchemeRequest* request, AppImpl* app);
// The MIME type of a file name by its extension ("application/octet-stream" when unknown).
std::string mime_type_for(std::string_view name);

class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  std::string label;
  std::string url;  // the app URL of the page the window was built with
  std::weak_ptr<AppImpl> app;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<void(const WindowEvent&)> handler;
  bool fixed_size = false;  // not resizable by the user: the size is pinned by size hints
  int last_width = -1, last_height = -1, last_x = INT32_MIN, last_y = INT32_MIN;
  std::optional<std::pair<int, int>> move_on_show;  // a move made while hidden, sent again on show
  // Main thread only: the events kept for the page until it has them (from its configuration),
  // the names its current document listens to, and the kept events that no page has taken yet,
  // in the order they were emitted: those that wait for a listener, and those handed to the page
  // whose running it has not confirmed yet (a page whose process dies meanwhile never ran them).
  struct KeptEvent {
    std::string name;
    std::string payload;
    std::uint64_t handed_over = 0;  // the number of the call that handed it to the page; 0: waits
  };
  std::set<std::string, std::less<>> kept_events;
  std::set<std::string, std::less<>> listened;
  std::deque<KeptEvent> waiting;
  std::size_t waiting_bytes = 0;  // payload bytes in `waiting`
  bool dropping = false;          // the bound has been hit since `waiting` was last empty
  std::uint64_t handovers = 0;    // calls that handed a kept event to the page, numbered from 1
};

class TrayImpl {
 public:
  std::string id;
  std::weak_ptr<AppImpl> app;
  void* indicator = nullptr;  // AppIndicator*
  std::string icon_dir;
  int icon_serial = 0;
  bool visible = false;
  std::function<void(const TrayEvent&)> on_event;
};

struct CommandEntry {
  std::vector<ArgSpec> args;
  Runs runs = Runs::Inline;
  CommandHandler handler;
  AsyncCommandHandler async_handler;
};

class AppImpl : public std::enable_shared_from_this<AppImpl> {
 public:
  explicit AppImpl(AppConfig c) : config(std::move(c)) {}
  ~AppImpl();

  AppConfig config;
  std::mutex mutex;  // guards the maps below
  std::map<std::string, CommandEntry> commands;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows;
  std::map<std::string, std::shared_ptr<TrayImpl>> trays;
  std::map<std::type_index, std::shared_ptr<void>> states;

  App::RunEventHandler on_run_event;
  std::thread::id main_thread;
  std::atomic<bool> started{false};
  int exit_code = 0;
  bool loop_running = false;

  // Posted tasks, run in order by one idle source on the main thread.
  std::mutex post_mutex;
  std::deque<std::function<void()>> posted;
  bool drain_scheduled = false;
  bool ended = false;

  // The shell's runtime.
  std::once_flag runtime_once;
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> runtime_threads;

  WebKitWebContext* web_context = nullptr;

  // Page loads held back for tests (main thread only): the app:// requests that wait.
  bool page_loads_held = false;
  std::vector<WebKitURISchemeRequest*> held_page_requests;

  base::Status post(std::function<void()> task);
  void drain();
  base::Result<Window> build_window_on_main(const WindowConfig& config);
  void window_destroyed(const std::shared_ptr<WindowImpl>& window);
  void handle_window_event(const std::shared_ptr<WindowImpl>& window, WindowEventKind kind,
                           std::string reason = {});
  void handle_bridge(WindowImpl* window, JSCValue* message, WebKitScriptMessageReply* reply);
  // Page events (main thread): an event for one window's page, kept when it is one to keep until
  // the page has run it; and a page that begins to listen to `name`.
  void deliver_event(WindowImpl& window, const std::string& name, const std::string& payload);
  void page_listens(WindowImpl& window, const std::string& name);
  // The page's document is gone (its web process ended): it listens to nothing until a new one
  // does, and what was handed to it unconfirmed waits for the new one. A page that failed to load
  // will not listen: what was kept for it goes.
  void page_gone(WindowImpl& window);
  void page_failed(WindowImpl& window, const std::string& error);
  void deliver_run_event(RunEvent& event);
  void exit_requested(std::optional<int> code);
};

// Runs `fn` on the main thread and waits for its result (inline when already there).
template <class F>
auto on_main(AppImpl* app, F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (app == nullptr) return base::Error(base::Code::Unavailable, "application is gone");
  if (!app->started || std::this_thread::get_id() == app->main_thread) return fn();
  std::promise<R> promise;
  auto future = promise.get_future();
  base::Status posted = app->post([&]() { promise.set_value(fn()); });
  if (!posted) return std::move(posted).error();
  return future.get();
}

inline bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace shell
