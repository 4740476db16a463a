/*
 * Registers the pages' commands with the shell and turns each outcome into JSON or an error.
 * Inline commands run their body directly on the shared state and return its result; task commands
 * start a coroutine on the shell's runtime and answer through a reply callback once it ends. Both
 * kinds look the state up when called, so the state may be registered after the commands, and a
 * call made without it gets an Internal error. Small adapters give bodies one result shape, with
 * JSON null for success that carries no value.
 */
#include "ui/backend/commands.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"
#include "ui/backend/embedded_assets.h"
#include "ui/backend/platform/mac/icon.h"
#include "ui/backend/platform/mac/location.h"
#include "ui/backend/shell_hooks.h"
#include "ui/backend/svc_client.h"
#include "ui/backend/windows.h"

namespace commands {

namespace {

namespace asio = boost::asio;
using shell::ArgSpec;
using shell::ArgType;
using shell::CommandCall;
using shell::Json;
using StatePtr = std::shared_ptr<app::NotificationUI>;

// Dumping through JSON quotes the text and escapes its control characters, so it stays on one log
// line: abc gives Some("abc"), an empty string gives Some(""), and no value gives None.
std::string debug_option(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", Json(*value).dump()) : "None";
}

// A successful result holds a non-null pointer, so callers dereference it without a further check.
base::Result<StatePtr> state_of(const shell::App& app) {
  StatePtr state = app.state<app::NotificationUI>();
  if (!state) return base::Error(base::Code::Internal, "NotificationUI state is not registered");
  return state;
}

// A missing key, a JSON null and a value of another type all read as no value, so a page may send
// null for an optional argument instead of leaving it out.
std::optional<std::string> optional_string(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only JSON integers count: 5 gives 5, while 5.0 is stored as a floating-point number and gives no
// value.
std::optional<std::int64_t> optional_integer(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Success becomes JSON null, so the page learns that the step worked but gets no data from it.
base::Result<Json> nothing(base::Status s) {
  if (!s) return std::move(s).error();
  return Json(nullptr);
}

base::Result<Json> text_or_error(base::Result<std::string> r) {
  if (!r) return std::move(r).error();
  return Json(std::move(r).value());
}

// A task command whose body is a coroutine on the shell's runtime. Bodies are captureless and
// take their arguments by value: the coroutine frame must own everything it reads after a
// suspension.
using TaskBody = asio::awaitable<base::Result<Json>> (*)(StatePtr, shell::App, Json);

// The by-value parameters live in the coroutine frame, so they outlast the handler that started
// it. An exception from the body skips the reply here and travels to the completion handler in
// `register_task`.
asio::awaitable<void> run_task(TaskBody body, StatePtr state, shell::App app, Json args,
                               shell::Reply reply) {
  base::Result<Json> result = co_await body(std::move(state), std::move(app), std::move(args));
  reply(std::move(result));
}

// The registered handler returns as soon as the coroutine is started, so the caller must wait for
// `reply` and not for the handler. The shell handle is captured by copy because the handler runs
// long after this function has returned.
void register_task(const shell::App& app, const char* name, std::vector<ArgSpec> args, TaskBody body) {
  app.register_async_command(
      name, std::move(args), [app, body](const CommandCall& call, shell::Reply reply) {
        // Resolved before the coroutine starts, so task bodies can rely on a non-null state.
        base::Result<StatePtr> state = state_of(app);
        if (!state) {
          reply(std::move(state).error());
          return;
        }
        // `*state` copies the shared pointer, which keeps the state alive while the body is
        // suspended. The arguments are copied too, since `call` is only a reference that belongs
        // to the caller.
        asio::co_spawn(app.runtime(), run_task(body, *state, app, call.args, reply),
                       [reply](std::exception_ptr failure) {
                         // A body that throws never reaches the reply in `run_task`, so this
                         // answer keeps the page from waiting forever. After a normal end
                         // `failure` is null and the reply has already gone out.
                         if (failure) reply(base::Error(base::Code::Internal, "command task failed"));
                       });
      });
}

using InlineBody = std::function<base::Result<Json>(app::NotificationUI&, const CommandCall&)>;
// Unlike a task body, an inline body is a std::function and may capture, as "force_focus_window"
// does. It gets the state by reference, good only for the length of the call: the owning pointer
// is a local of the handler.
void register_inline(const shell::App& app, const char* name, std::vector<ArgSpec> args, InlineBody body) {
  app.register_command(name, std::move(args), shell::Runs::Inline,
                       [app, body](const CommandCall& call) -> base::Result<Json> {
                         ASSIGN_OR_RETURN(StatePtr state, state_of(app));
                         return body(*state, call);
                       });
}

// The pop-up is hidden, never destroyed: its one page shows every later notice. Any other
// window closes.
void close_calling_window(const shell::Window& window) {
  // A call that carries no window is let through quietly, so "handle_close" still answers with
  // null.
  if (!window) return;
  if (window.label() == windows::POPUP_LABEL) {
    (void)window.hide();
  } else {
    (void)window.close();
  }
}

}  // namespace

void log_from_frontend(std::string_view level, std::string_view message,
                       const std::optional<std::string>& context) {
  // One record whatever the page wrote: its line breaks are written out.
  std::string text = context ? fmt::format("[Frontend:{}] {}", text::escape_control(*context),
                                           text::escape_control(message))
                             : fmt::format("[Frontend] {}", text::escape_control(message));
  // Lower-casing a copy lets "WARN", "Warn" and "warn" select the same level.
  std::string lower(level);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 become where plain char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  logger::Level record = logger::Level::Info;
  if (lower == "debug") record = logger::Level::Debug;
  if (lower == "warn") record = logger::Level::Warn;
  if (lower == "error") record = logger::Level::Error;
  // The file and line recorded are those of this call, not of the page's script, so the context in
  // the text is the only hint of where in the page the message arose.
  logger::write_log(record, __FILE_NAME__, static_cast<std::uint32_t>(__LINE__), text);
}

// Each argument table is a contract with the body below it. Required keys are read without a check
// because the shell has already tested them; keys marked with a third value of true may be absent
// and need a test or one of the optional helpers. A new command also needs its name in
// `COMMAND_NAMES`, which is kept by hand.
void invoke_handler(const shell::App& app) {
  register_inline(app, "handle_send", {{"text", ArgType::String}},
                  [](app::NotificationUI&, const CommandCall& c) -> base::Result<Json> {
                    const std::string text = c.args["text"].get<std::string>();
                    // Only the log copy is escaped; the reply carries the text as typed, so "hi"
                    // comes back as "Received: hi".
                    QLOG_DEBUG("Send button clicked! User typed: {}", text::escape_control(text));
                    return Json(fmt::format("Received: {}", text));
                  });
  register_inline(app, "handle_close", {},
                  [](app::NotificationUI&, const CommandCall& c) -> base::Result<Json> {
                    QLOG_DEBUG("Close button clicked!");
                    close_calling_window(c.window);
                    return Json(nullptr);
                  });
  register_task(app, "get_notifications",
                {{"minTimestamp", ArgType::Integer, true}, {"maxTimestamp", ArgType::Integer, true}},
                [](StatePtr state, shell::App, Json args) -> asio::awaitable<base::Result<Json>> {
                  // A bound that was left out is passed on as no value, not as 0, so it stays
                  // distinct from a real timestamp of 0.
                  co_return nothing(co_await svc_client::request_events(
                      std::move(state), optional_integer(args, "minTimestamp"),
                      optional_integer(args, "maxTimestamp")));
                });
  register_task(app, "delete_notification", {{"incidentId", ArgType::String}},
                [](StatePtr state, shell::App, Json args) -> asio::awaitable<base::Result<Json>> {
                  co_return nothing(co_await svc_client::delete_incident(
                      std::move(state), args["incidentId"].get<std::string>()));
                });
  register_task(app, "clear_all_notifications", {},
                [](StatePtr state, shell::App, Json) -> asio::awaitable<base::Result<Json>> {
                  co_return nothing(co_await svc_client::delete_all_incidents(std::move(state)));
                });
  register_task(app, "request_exemption",
                {{"incidentId", ArgType::String}, {"productType", ArgType::Integer},
                 {"justification", ArgType::String}},
                [](StatePtr state, shell::App, Json args) -> asio::awaitable<base::Result<Json>> {
                  const std::int64_t product = args["productType"].get<std::int64_t>();
                  // The argument table accepts integers wider than the request's field, so the
                  // range is tested before the cast. Without it 2147483648, one above the maximum,
                  // would wrap to -2147483648 and name another product.
                  if (product < INT32_MIN || product > INT32_MAX) {
                    co_return base::Error(
                        base::Code::InvalidArgument,
                        "invalid args `productType` for command `request_exemption`: expected a 32-bit integer");
                  }
                  co_return nothing(co_await svc_client::request_exemption(
                      std::move(state), args["incidentId"].get<std::string>(),
                      static_cast<std::int32_t>(product), args["justification"].get<std::string>()));
                });
  register_task(app, "open_notification_history", {{"incidentId", ArgType::String}},
                [](StatePtr, shell::App app, Json args) -> asio::awaitable<base::Result<Json>> {
                  std::string id = args["incidentId"].get<std::string>();
                  std::optional<std::string> highlight;
                  // An empty id asks for the history with nothing highlighted: "" is logged as
                  // None, while "42" is logged as Some("42") and passed on.
                  if (!id.empty()) highlight = std::move(id);
                  QLOG_INFO("Opening main application window (highlight: {})", debug_option(highlight));
                  windows::show_main_app_window(app, "history", highlight);
                  // Nothing is awaited in this body; co_return alone makes the lambda a coroutine,
                  // which `TaskBody` requires.
                  co_return Json(nullptr);
                });
  register_inline(app, "translate",
                  {{"textId", ArgType::String}, {"params", ArgType::StringMap, true}},
                  [](app::NotificationUI& state, const CommandCall& c) -> base::Result<Json> {
                    const std::string id = c.args["textId"].get<std::string>();
                    auto it = c.args.find("params");
                    // Omitted and null parameters both take the short form, which passes a null
                    // pointer instead of an empty map.
                    if (it == c.args.end() || it->is_null()) return Json(app::translate(state, id));
                    i18n::Params params;
                    // Reading each value as a string relies on the StringMap check, since a number
                    // here would throw.
                    for (const auto& [key, value] : it->items()) params[key] = value.get<std::string>();
                    return Json(app::translate(state, id, &params));
                  });
  register_inline(app, "get_agent_features", {},
                  [](app::NotificationUI& state, const CommandCall&) -> base::Result<Json> {
                    // The answer is 0 both before the first feature message and when no bit is
                    // set, so a page cannot tell the two apart.
                    return Json(state.get_features());
                  });
  register_inline(app, "force_focus_window", {},
                  [app](app::NotificationUI&, const CommandCall&) -> base::Result<Json> {
                    // The window work is handed to the main thread, and the inner lambda holds its
                    // own copy of the handle for that. The status returned covers the hand-over
                    // only; the outcome of configuring the window is not reported.
                    return nothing(app.run_on_main(
                        [app]() { windows::configure_notification_window(app, true); }));
                  });
  register_task(app, "get_analytics_measurements", {},
                [](StatePtr state, shell::App, Json) -> asio::awaitable<base::Result<Json>> {
                  co_return nothing(co_await svc_client::request_analytics_data(std::move(state)));
                });
  register_inline(app, "get_asset_path", {{"filename", ArgType::String}},
                  [](app::NotificationUI&, const CommandCall& c) -> base::Result<Json> {
                    return Json(paths::asset_file_path(c.args["filename"].get<std::string>()));
                  });
  register_inline(app, "log_from_frontend",
                  {{"level", ArgType::String}, {"message", ArgType::String},
                   {"context", ArgType::String, true}},
                  [](app::NotificationUI&, const CommandCall& c) -> base::Result<Json> {
                    log_from_frontend(c.args["level"].get<std::string>(),
                                      c.args["message"].get<std::string>(),
                                      optional_string(c.args, "context"));
                    return Json(nullptr);
                  });
  register_task(app, "get_location_status", {},
                [](StatePtr, shell::App, Json) -> asio::awaitable<base::Result<Json>> {
                  // This is a plain call with no suspension, so it occupies a runtime thread until
                  // it returns.
                  co_return text_or_error(mac::location::location_status());
                });
  register_task(app, "enable_location_services", {},
                [](StatePtr, shell::App, Json) -> asio::awaitable<base::Result<Json>> {
                  QLOG_INFO("Enable location services requested, opening OS settings");
                  mac::location::open_location_settings();
                  // The status is read straight after the settings call, with no wait here for the
                  // user to change anything. A page that wants the new value has to ask again
                  // through "get_location_status".
                  co_return text_or_error(mac::location::location_status());
                });
  register_inline(app, "get_embedded_svg", {{"filename", ArgType::String}},
                  [](app::NotificationUI&, const CommandCall& c) -> base::Result<Json> {
                    // The answer is a data URL, not SVG markup, and PNG names known to the lookup
                    // work as well. An unknown name gives null rather than an error, so the page
                    // must test for it.
                    auto url = embedded_assets::embedded_asset_data_url(c.args["filename"].get<std::string>());
                    return url ? Json(*url) : Json(nullptr);
                  });
  register_inline(app, "update_tray_icon", {{"useAlertIcon", ArgType::Boolean}},
                  [](app::NotificationUI& state, const CommandCall& c) -> base::Result<Json> {
                    return nothing(update_tray_icon(state, c.args["useAlertIcon"].get<bool>()));
                  });
}

base::Status update_tray_icon(app::NotificationUI& state, bool use_alert_icon) {
  QLOG_INFO("Updating tray icon: use_alert_icon={}", use_alert_icon);
  // The image is loaded before the icon is looked for, so a load failure is reported as an error
  // even when there is no icon to update.
  base::Result<mac::icon::Image> image = mac::icon::load_tray_icon_image(use_alert_icon);
  if (!image) {
    return base::Error(fmt::format("Failed to create tray icon: {}", image.error().message()));
  }
  // A default-constructed state has no hooks at all, so the pointer is tested before it is used;
  // both cases count as a missing icon.
  if (!state.shell || !state.shell->has_tray_icon(app::TRAY_ICON_ID)) {
    QLOG_WARN("Tray icon not found, skipping update");
    return {};
  }
  if (base::Status s = state.shell->set_tray_image(app::TRAY_ICON_ID, *image); !s) {
    return base::Error(fmt::format("Failed to set tray icon: {}", s.error().message()));
  }
  QLOG_INFO("Tray icon updated successfully");
  return {};
}

}  // namespace commands
