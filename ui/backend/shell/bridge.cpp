// The page bridge: a page's calls checked and run, its window operations among them.
#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "ui/backend/shell/permissions.h"
#include "ui/backend/shell/shell_impl.h"

namespace shell {

namespace {

// A call named "__window:set_size" is cut after the colon to the operation "set_size" and runs
// here, without a lookup in the command table.
constexpr std::string_view WINDOW_OP_PREFIX = "__window:";
// The page API's note that its page now listens to an event (args {"event": name}).
constexpr std::string_view LISTEN_CALL = "__event:listen";

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Integer: return "an integer";
    case ArgType::Number: return "a number";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Object: return "an object";
    case ArgType::StringMap: return "an object of strings";
    case ArgType::Any: return "any value";
  }
  return "a value";
}

// A whole number that fits a signed 64-bit value (larger ones parse as unsigned and would wrap).
bool is_int64(const Json& value) {
  // The parser stores a whole number without a minus sign as unsigned, so 5 takes this branch, and
  // so does 9223372036854775808, which is one above INT64_MAX and is refused. A number written 5.0
  // is a float and fails both tests.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  }
  return value.is_number_integer();
}

bool type_matches(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Integer: return is_int64(value);
    case ArgType::Number: return value.is_number();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Object: return value.is_object();
    case ArgType::StringMap:
      // An empty object passes, since all_of holds for no elements. One member that is not a
      // string, as in {"a": "x", "b": 1}, fails the whole map.
      return value.is_object() &&
             std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
    case ArgType::Any: return true;
  }
  return false;
}

// Stops at the first spec that fails, in list order. Only keys named by a spec are looked at, so
// extra arguments reach the handler without an error.
base::Status check_args(const std::string& name, const std::vector<ArgSpec>& specs, const Json& args) {
  for (const ArgSpec& wanted : specs) {
    auto it = args.find(wanted.key);
    // A null counts as absent: {"id": null} passes when `id` is optional and gives the missing-key
    // error when it is required. A handler can therefore still find null under an optional key.
    if (it == args.end() || it->is_null()) {
      if (wanted.optional) continue;
      return base::Error(base::Code::InvalidArgument,
                         fmt::format("invalid args `{}` for command `{}`: missing required key {}",
                                     wanted.key, name, wanted.key));
    }
    if (!type_matches(*it, wanted.type)) {
      return base::Error(base::Code::InvalidArgument,
                         fmt::format("invalid args `{}` for command `{}`: expected {}", wanted.key,
                                     name, type_name(wanted.type)));
    }
  }
  return {};
}

Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }

template <class T>
base::Result<Json> to_json_result(base::Result<T> r, Json (*convert)(T)) {
  if (!r) return std::move(r).error();
  return convert(std::move(r).value());
}

// The window operations of the page API, run for the calling window.
base::Result<Json> window_op(const Window& w, std::string_view op, const Json& args) {
  // An operation that yields no value answers JSON null on success, so the page gets the text
  // "null".
  auto done = [](base::Status s) -> base::Result<Json> {
    if (!s) return std::move(s).error();
    return Json(nullptr);
  };
  // A missing key, a fraction such as 12.5 and a number beyond 64 bits all give nullopt, so the
  // callers need one message for the three.
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = args.find(key);
    if (it == args.end() || !is_int64(*it)) return std::nullopt;
    return it->get<std::int64_t>();
  };
  // Each name handled below also stands in permission_for_window_op. An operation added here needs
  // its entry there too, because handle_bridge asks the capabilities only about operations that
  // have a permission name.
  if (op == "show") return done(w.show());
  if (op == "hide") return done(w.hide());
  if (op == "close") return done(w.close());
  if (op == "set_focus") return done(w.set_focus());
  if (op == "center") return done(w.center());
  if (op == "start_dragging") return done(w.start_dragging());
  if (op == "set_always_on_top") {
    auto it = args.find("alwaysOnTop");
    if (it == args.end() || !it->is_boolean())
      return base::Error(base::Code::InvalidArgument, "set_always_on_top needs alwaysOnTop");
    return done(w.set_always_on_top(it->get<bool>()));
  }
  if (op == "set_size") {
    auto width = integer("width"), height = integer("height");
    // Zero is refused along with negative sizes. A position, below, may be zero or negative, as on
    // a monitor to the left of the origin.
    if (!width || !height || *width <= 0 || *height <= 0)
      return base::Error(base::Code::InvalidArgument, "set_size needs a positive width and height");
    return done(w.set_size({*width, *height}));
  }
  if (op == "set_position") {
    auto x = integer("x"), y = integer("y");
    if (!x || !y) return base::Error(base::Code::InvalidArgument, "set_position needs x and y");
    return done(w.set_position({*x, *y}));
  }
  if (op == "inner_size") return to_json_result<PhysicalSize>(w.inner_size(), size_json);
  if (op == "outer_size") return to_json_result<PhysicalSize>(w.outer_size(), size_json);
  if (op == "outer_position") return to_json_result<PhysicalPosition>(w.outer_position(), position_json);
  if (op == "scale_factor") {
    auto r = w.scale_factor();
    if (!r) return std::move(r).error();
    return Json(*r);
  }
  if (op == "is_visible" || op == "is_focused") {
    auto r = op == "is_visible" ? w.is_visible() : w.is_focused();
    if (!r) return std::move(r).error();
    return Json(*r);
  }
  if (op == "current_monitor") {
    auto r = w.current_monitor();
    if (!r) return std::move(r).error();
    const Monitor& m = *r;
    return Json{{"name", m.name},
                {"position", position_json(m.position)},
                {"size", size_json(m.size)},
                {"workArea", {{"position", position_json(m.work_area_position)},
                              {"size", size_json(m.work_area_size)}}},
                {"scaleFactor", m.scale_factor}};
  }
  // An unknown operation has no permission name, so handle_bridge lets it through to here and the
  // page hears "not found" instead of "not allowed".
  return base::Error(base::Code::NotFound, fmt::format("Command {}{} not found", WINDOW_OP_PREFIX, op));
}

}  // namespace

// Takes one call through its checks in order: the page's address, the message's shape, the listen
// note, window operations, then the command table and its argument specs. All but a task are
// answered before this returns.
void AppImpl::handle_bridge(WindowImpl* window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Calls are taken only from the app's own pages.
  const char* uri = window->view != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
  // The slash is part of the test: without it, an address whose host merely begins with the
  // origin's host would match too. A window without a view or an address is refused in the same
  // way.
  if (uri == nullptr || !has_prefix(uri, fmt::format("{}/", APP_ORIGIN))) {
    webkit_script_message_reply_return_error_message(reply, "page API refused for this page");
    return;
  }
  Json call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    // With exceptions off, bad text parses to a discarded value. That value, like the null left
    // when the message is not a string, fails the is_object test below.
    call = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed page call");
    return;
  }
  CommandCall command;
  command.name = call["cmd"].get<std::string>();
  // Arguments that are absent or not an object become an empty object, so {"cmd": "x", "args":
  // [1]} is checked as a call without arguments.
  command.args = call.contains("args") && call["args"].is_object() ? call["args"] : Json::object();
  {
    // The lock covers only the map lookup and is released before the operation or command runs.
    std::lock_guard lock(mutex);
    auto it = windows.find(window->label);
    if (it != windows.end()) command.window = Window(it->second);
  }

  if (command.name == LISTEN_CALL) {
    auto event = command.args.find("event");
    // A note without a string `event` records nothing, yet is still answered with null.
    if (event != command.args.end() && event->is_string()) page_listens(*window, event->get<std::string>());
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return;
  }

  // A task answers after this function has returned, so the context and the reply are each held by
  // an extra reference. `answer` gives both up, so it may run at most once per call.
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Answers the page (main thread only) and releases what the call held.
  auto answer = [context, reply](const base::Result<Json>& result) {
    if (result) {
      // dump would throw on a string that is not valid UTF-8; `replace` writes U+FFFD in its
      // place. The page receives the JSON as text in a JavaScript string.
      std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };

  if (has_prefix(command.name, WINDOW_OP_PREFIX)) {
    const std::string_view op = std::string_view(command.name).substr(WINDOW_OP_PREFIX.size());
    // The page may run only what its window's capabilities grant.
    if (!permission_for_window_op(op).empty() && !window_op_allowed(config.capabilities, window->label, op)) {
      answer(base::Error(base::Code::PermissionDenied,
                         fmt::format("{}{} not allowed on window `{}`", WINDOW_OP_PREFIX, op, window->label)));
      return;
    }
    answer(window_op(command.window, op, command.args));
    return;
  }

  CommandEntry entry;
  {
    std::lock_guard lock(mutex);
    auto it = commands.find(command.name);
    if (it == commands.end()) {
      answer(base::Error(base::Code::NotFound, fmt::format("Command {} not found", command.name)));
      return;
    }
    // The entry is copied out so that the argument check and the handler run without the lock.
    entry = it->second;
  }
  if (base::Status valid = check_args(command.name, entry.args, command.args); !valid) {
    answer(std::move(valid).error());
    return;
  }
  // An entry marked Inline but without a plain handler goes on to the task path, where its
  // async_handler is used.
  if (entry.runs == Runs::Inline && entry.handler) {
    answer(entry.handler(command));
    return;
  }
  // Task: the body runs on the shell's runtime; the answer is posted back to the main thread.
  std::weak_ptr<AppImpl> weak = weak_from_this();
  auto reply_fn = std::make_shared<Reply>();
  // Copies of the reply share this flag, and exchange is atomic, so the first answer wins
  // whichever thread it comes from and later ones are dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  *reply_fn = [weak, answer, answered](base::Result<Json> result) {
    if (answered->exchange(true)) return;
    // The reply holds the app only weakly. If the app is gone by then, the result is dropped.
    auto app = weak.lock();
    if (!app) return;
    (void)app->post([answer, result = std::move(result)]() { answer(result); });
  };
  App handle(shared_from_this());
  boost::asio::post(handle.runtime(), [entry, command, reply_fn]() {
    // An async_handler gets the reply and may call it later; a plain handler's result is passed to
    // it at once.
    if (entry.async_handler) {
      entry.async_handler(command, *reply_fn);
    } else {
      (*reply_fn)(entry.handler(command));
    }
  });
}

}  // namespace shell
