// The shell's application loop: `App`, the main-thread posting and the run events.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "ui/backend/shell/shell_impl.h"

namespace shell {

namespace {

// The built-in 48 x 48 icon for every window that sets none of its own.
void set_default_window_icon() {
  std::optional<std::string_view> png = embedded_shell_file("icon.png");
  if (!png || png->empty()) return;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png->data(), static_cast<gssize>(png->size()), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (icon == nullptr) {
    logger::write_library_log(logger::Level::Warn, "shell",
                              "Failed to load the default window icon");
    return;
  }
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// A kept event handed to a page: the window and the number of the call, to hear whether the page
// ran it.
struct Handover {
  std::weak_ptr<WindowImpl> window;
  std::uint64_t call = 0;
};

// The page has run call `call`, and every earlier one (a page runs its calls in order): what they
// handed over is no longer kept.
void taken_by_page(WindowImpl& window, std::uint64_t call) {
  for (auto it = window.waiting.begin(); it != window.waiting.end();) {
    if (it->handed_over != 0 && it->handed_over <= call) {
      window.waiting_bytes -= it->payload.size();
      it = window.waiting.erase(it);
    } else {
      ++it;
    }
  }
  if (window.waiting.empty()) window.dropping = false;
}

void on_handed_over(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<Handover> handover(static_cast<Handover*>(user_data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    // Not run (the page or its process went): kept until the page is replaced, or until a later
    // call shows that the page went on.
    g_error_free(error);
    return;
  }
  if (auto window = handover->window.lock()) taken_by_page(*window, handover->call);
}

// Hands one event to a page: the name and the payload reach it as argument values of a fixed
// function body, so no text of theirs ever becomes script source. With `handover`, the page's
// running of it is reported there.
void dispatch_to_page(WebKitWebView* view, const std::string& name, const std::string& payload,
                      std::unique_ptr<Handover> handover = nullptr) {
  static constexpr const char* DISPATCH_BODY =
      "if (window.__QUENLOW_INTERNALS__) "
      "window.__QUENLOW_INTERNALS__.dispatch(name, JSON.parse(payload));";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // The call reads the arguments but does not take them over: a floating value handed to it
  // would never be freed, so the payload of every event would stay for the life of the program.
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  const GAsyncReadyCallback done = handover ? on_handed_over : nullptr;
  webkit_web_view_call_async_javascript_function(view, DISPATCH_BODY, -1, args, nullptr, nullptr,
                                                 nullptr, done, handover.release());
  g_variant_unref(args);
}

// Hands a kept event to the window's page; it stays kept until the page has run it.
void hand_over(WindowImpl& window, WindowImpl::KeptEvent& kept) {
  kept.handed_over = ++window.handovers;
  dispatch_to_page(window.view, kept.name, kept.payload,
                   std::make_unique<Handover>(Handover{window.weak_from_this(), kept.handed_over}));
}

gboolean drain_posted(gpointer user_data) {
  static_cast<AppImpl*>(user_data)->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

// --- AppImpl ---------------------------------------------------------------------------------

AppImpl::~AppImpl() {
  if (work) work->reset();
  if (io) io->stop();
  // The runtime threads still sit in io->run() until they see the stop, so the context is
  // only freed once they have left it. When the last owner lets go from inside a runtime
  // handler, that thread returns into the context after this: it is left to the process.
  bool released_on_runtime = false;
  for (auto& t : runtime_threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      released_on_runtime = true;
    } else {
      t.join();
    }
  }
  if (released_on_runtime) {
    (void)work.release();
    (void)io.release();
  }
}

base::Status AppImpl::post(std::function<void()> task) {
  std::lock_guard lock(post_mutex);
  if (ended) return base::Error(base::Code::Unavailable, "the event loop has ended");
  posted.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, this, nullptr);
  }
  return {};
}

void AppImpl::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(post_mutex);
      if (posted.empty()) {
        drain_scheduled = false;
        return;
      }
      task = std::move(posted.front());
      posted.pop_front();
    }
    task();
  }
}

void AppImpl::deliver_event(WindowImpl& window, const std::string& name, const std::string& payload) {
  if (window.view == nullptr) return;
  if (window.kept_events.count(name) == 0) {
    dispatch_to_page(window.view, name, payload);
    return;
  }
  // Kept until the page has run it: one the page does not listen to yet waits for it; one handed
  // to a page whose process then dies goes to the page loaded in its place.
  window.waiting.push_back({name, payload, 0});
  window.waiting_bytes += payload.size();
  if (window.listened.count(name) != 0) hand_over(window, window.waiting.back());
  // A page that never takes them (it keeps failing, it has no listener for the name, it hangs)
  // must not make the program keep everything emitted since: the oldest go first.
  while (window.waiting.size() > KEPT_EVENTS_MAX ||
         (window.waiting_bytes > KEPT_EVENT_BYTES_MAX && window.waiting.size() > 1)) {
    if (!window.dropping) {
      window.dropping = true;
      logger::write_library_log(
          logger::Level::Warn, "shell",
          fmt::format("Window '{}' keeps more events than its page takes ({} events, {} bytes at "
                      "most): dropping the oldest, beginning with '{}'",
                      window.label, KEPT_EVENTS_MAX, KEPT_EVENT_BYTES_MAX,
                      text::escape_control(window.waiting.front().name)));
    }
    window.waiting_bytes -= window.waiting.front().payload.size();
    window.waiting.pop_front();
  }
}

void AppImpl::page_listens(WindowImpl& window, const std::string& name) {
  if (!window.listened.insert(name).second || window.view == nullptr) return;
  // The page's listener is in place (it announced itself after subscribing), and every later
  // event of this name is dispatched after these: the kept ones reach it first, in order.
  for (WindowImpl::KeptEvent& kept : window.waiting) {
    if (kept.handed_over == 0 && kept.name == name) hand_over(window, kept);
  }
}

void AppImpl::page_gone(WindowImpl& window) {
  window.listened.clear();
  // The process may have died before it ran what it was handed: the next page gets it.
  for (WindowImpl::KeptEvent& kept : window.waiting) kept.handed_over = 0;
}

void AppImpl::page_failed(WindowImpl& window, const std::string& error) {
  if (window.waiting.empty()) return;
  logger::write_library_log(
      logger::Level::Warn, "shell",
      fmt::format("The page of window '{}' failed to load ({}): dropped the {} events kept for it",
                  window.label, text::escape_control(error), window.waiting.size()));
  window.waiting.clear();
  window.waiting_bytes = 0;
  window.dropping = false;
}

void AppImpl::deliver_run_event(RunEvent& event) {
  if (on_run_event) {
    App handle(shared_from_this());
    on_run_event(handle, event);
  }
}

void AppImpl::exit_requested(std::optional<int> code) {
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  deliver_run_event(event);
  if (event.exit_prevented) return;
  exit_code = code.value_or(0);
  if (loop_running) {
    loop_running = false;
    gtk_main_quit();
  }
}

// --- App -------------------------------------------------------------------------------------

App::App(AppConfig config) : impl_(std::make_shared<AppImpl>(std::move(config))) {}

const AppConfig& App::config() const { return impl_->config; }

void App::register_command(const std::string& name, std::vector<ArgSpec> args, Runs runs,
                           CommandHandler handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->commands[name] = CommandEntry{std::move(args), runs, std::move(handler), nullptr};
}

void App::register_async_command(const std::string& name, std::vector<ArgSpec> args,
                                 AsyncCommandHandler handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->commands[name] = CommandEntry{std::move(args), Runs::Task, nullptr, std::move(handler)};
}

base::Status App::emit(const std::string& name, const Json& payload) const {
  std::string text;
  try {
    text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return base::Error(base::Code::InvalidArgument, fmt::format("event payload: {}", e.what()));
  }
  return emit_json_text(name, std::move(text));
}

base::Status App::emit_json_text(const std::string& name, std::string payload_json) const {
  std::weak_ptr<AppImpl> weak = impl_;
  return impl_->post([weak, name, payload = std::move(payload_json)]() {
    auto app = weak.lock();
    if (!app) return;
    std::vector<std::shared_ptr<WindowImpl>> targets;
    {
      std::lock_guard lock(app->mutex);
      for (auto& [label, w] : app->windows) targets.push_back(w);
    }
    for (auto& w : targets) app->deliver_event(*w, name, payload);
  });
}

void App::hold_page_loads() const {
  AppImpl* impl = impl_.get();
  (void)on_main(impl, [impl]() -> base::Status {
    impl->page_loads_held = true;
    return {};
  });
}

void App::release_page_loads() const {
  AppImpl* impl = impl_.get();
  (void)on_main(impl, [impl]() -> base::Status {
    impl->page_loads_held = false;
    for (WebKitURISchemeRequest* request : std::exchange(impl->held_page_requests, {})) {
      serve_app_request(request, impl);
      g_object_unref(request);
    }
    return {};
  });
}

std::size_t App::held_page_loads() const {
  AppImpl* impl = impl_.get();
  std::size_t held = 0;
  (void)on_main(impl, [impl, &held]() -> base::Status {
    held = impl->held_page_requests.size();
    return {};
  });
  return held;
}

base::Result<Window> App::build_window(const WindowConfig& config) const {
  if (!impl_->started) return base::Error(base::Code::Unavailable, "the shell is not running");
  return on_main(impl_.get(), [&]() { return impl_->build_window_on_main(config); });
}

std::optional<Window> App::get_window(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Window> out;
  for (auto& [label, w] : impl_->windows) out.push_back(Window(w));
  return out;
}

base::Status App::run_on_main(std::function<void()> task) const { return impl_->post(std::move(task)); }

base::Status App::run_on_main_sync(const std::function<void()>& task) const {
  return on_main(impl_.get(), [&]() -> base::Status {
    task();
    return {};
  });
}

bool App::on_main_thread() const {
  return impl_->started && std::this_thread::get_id() == impl_->main_thread;
}

boost::asio::io_context& App::runtime() const {
  AppImpl* impl = impl_.get();
  std::call_once(impl->runtime_once, [impl]() {
    impl->io = std::make_unique<boost::asio::io_context>();
    impl->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        impl->io->get_executor());
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
    for (unsigned i = 0; i < n; ++i) {
      impl->runtime_threads.emplace_back([io = impl->io.get()]() { io->run(); });
    }
  });
  return *impl->io;
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

void App::request_exit(int code) const {
  std::weak_ptr<AppImpl> weak = impl_;
  (void)impl_->post([weak, code]() {
    if (auto app = weak.lock()) app->exit_requested(code);
  });
}

void App::dispatch_run_event(RunEvent& event) const { impl_->deliver_run_event(event); }

int App::run(Setup setup, RunEventHandler on_run_event) {
  AppImpl& impl = *impl_;
  impl.on_run_event = std::move(on_run_event);
  impl.main_thread = std::this_thread::get_id();
  gtk_init(nullptr, nullptr);
  set_default_window_icon();

  impl.web_context = webkit_web_context_new();
  webkit_web_context_set_cache_model(impl.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes(impl.web_context, &impl);
  impl.started = true;

  for (const WindowConfig& wc : impl.config.windows) {
    auto built = impl.build_window_on_main(wc);
    if (!built) {
      logger::write_library_log(
          logger::Level::Error, "shell",
          fmt::format("Failed to build window '{}': {}", wc.label, built.error().message()));
      std::fprintf(stderr, "Failed to build window '%s': %s\n", wc.label.c_str(),
                   built.error().message().c_str());
      return 1;
    }
  }

  if (setup) {
    base::Status s = setup(*this);
    if (!s) {
      logger::write_library_log(logger::Level::Error, "shell",
                                fmt::format("Application set-up failed: {}", s.error().chain()));
      logger::flush();
      std::fprintf(stderr, "Application set-up failed: %s\n", s.error().chain().c_str());
      return 1;
    }
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  impl.deliver_run_event(ready);

  impl.loop_running = true;
  gtk_main();
  {
    std::lock_guard lock(impl.post_mutex);
    impl.ended = true;
  }
  // The tray images were written to a temporary folder of this run: it goes with the run.
  std::vector<std::string> tray_folders;
  {
    std::lock_guard lock(impl.mutex);
    for (auto& [id, tray] : impl.trays) {
      if (!tray->icon_dir.empty()) tray_folders.push_back(std::exchange(tray->icon_dir, {}));
    }
  }
  for (const std::string& folder : tray_folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return impl.exit_code;
}

}  // namespace shell
