// Reads the packaged configuration document.
#include "ui/backend/shell/config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/backend/shell/shell_impl.h"

namespace shell {

namespace {

using OJson = nlohmann::ordered_json;

// The pointer leads into the parsed document and is valid only while that lives; parse_config
// keeps `doc` until it returns. find gives end() on a value that is not an object, so "app": 5 is
// reported as "app: missing `security`".
base::Result<const OJson*> member(const OJson& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) return base::Error(fmt::format("{}: missing `{}`", where, key));
  return &*it;
}

// The fallback stands in only for an absent key. A present value of the wrong type, such as
// "width": "800" or null, is an error even when a fallback exists.
template <class T>
base::Result<T> get(const OJson& object, const char* key, const char* where, std::optional<T> fallback = {}) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (fallback) return *fallback;
    return base::Error(fmt::format("{}: missing `{}`", where, key));
  }
  try {
    return it->get<T>();
  } catch (const OJson::exception&) {
    return base::Error(fmt::format("{}: `{}` has the wrong type", where, key));
  }
}

// Label and address are required; the other members read here fall back to the same values as
// WindowConfig's own defaults, so the two must be changed together. The margins, icon, script and
// kept events are not read from the document.
base::Result<WindowConfig> parse_window(const OJson& w) {
  WindowConfig c;
  ASSIGN_OR_RETURN(c.label, get<std::string>(w, "label", "window"));
  ASSIGN_OR_RETURN(c.url, get<std::string>(w, "url", "window"));
  ASSIGN_OR_RETURN(c.title, get<std::string>(w, "title", "window", std::string()));
  ASSIGN_OR_RETURN(c.width, get<double>(w, "width", "window", 800.0));
  ASSIGN_OR_RETURN(c.height, get<double>(w, "height", "window", 600.0));
  ASSIGN_OR_RETURN(c.resizable, get<bool>(w, "resizable", "window", true));
  ASSIGN_OR_RETURN(c.transparent, get<bool>(w, "transparent", "window", false));
  ASSIGN_OR_RETURN(c.visible, get<bool>(w, "visible", "window", true));
  ASSIGN_OR_RETURN(c.decorations, get<bool>(w, "decorations", "window", true));
  ASSIGN_OR_RETURN(c.always_on_top, get<bool>(w, "alwaysOnTop", "window", false));
  ASSIGN_OR_RETURN(c.skip_taskbar, get<bool>(w, "skipTaskbar", "window", false));
  ASSIGN_OR_RETURN(c.center, get<bool>(w, "center", "window", false));
  return c;
}

}  // namespace

base::Result<AppConfig> parse_config(std::string_view json_text) {
  OJson doc = OJson::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Error("configuration is not a JSON object");
  AppConfig config;
  ASSIGN_OR_RETURN(config.product_name, get<std::string>(doc, "productName", "configuration"));
  ASSIGN_OR_RETURN(config.version, get<std::string>(doc, "version", "configuration"));
  ASSIGN_OR_RETURN(config.identifier, get<std::string>(doc, "identifier", "configuration"));
  ASSIGN_OR_RETURN(const OJson* app, member(doc, "app", "configuration"));
  // An absent list is accepted and leaves no windows to build, while one that is not an array is
  // an error.
  if (auto it = app->find("windows"); it != app->end()) {
    if (!it->is_array()) return base::Error("app: `windows` has the wrong type");
    for (const OJson& w : *it) {
      ASSIGN_OR_RETURN(WindowConfig wc, parse_window(w));
      config.windows.push_back(std::move(wc));
    }
  }
  // Both `security` and its `csp` must be present, though an empty `csp` object is accepted and
  // gives an empty policy.
  ASSIGN_OR_RETURN(const OJson* security, member(*app, "security", "app"));
  ASSIGN_OR_RETURN(const OJson* csp, member(*security, "csp", "security"));
  if (!csp->is_object()) return base::Error("security: `csp` has the wrong type");
  // The header keeps the directives in the document's order.
  for (const auto& [directive, sources] : csp->items()) {
    if (!sources.is_string()) return base::Error(fmt::format("csp: `{}` has the wrong type", directive));
    // The separator goes only between directives: {"default-src": "'self'", "img-src": "data:"}
    // becomes "default-src 'self'; img-src data:".
    if (!config.content_security_policy.empty()) config.content_security_policy += "; ";
    config.content_security_policy += directive + " " + sources.get<std::string>();
  }
  if (auto it = security->find("assetProtocol"); it != security->end()) {
    // `enable` counts as false when absent, so a scope alone serves nothing. The scope is still
    // read before it is cleared, so a mistyped one is an error even when disabled.
    ASSIGN_OR_RETURN(bool enabled, get<bool>(*it, "enable", "assetProtocol", false));
    ASSIGN_OR_RETURN(config.asset_scope,
                     get<std::vector<std::string>>(*it, "scope", "assetProtocol", std::vector<std::string>{}));
    // A disabled asset protocol serves nothing.
    if (!enabled) config.asset_scope.clear();
  }
  // Without an array here the list stays empty, and window_op_allowed then finds no grant for any
  // operation.
  if (auto it = security->find("capabilities"); it != security->end() && it->is_array()) {
    for (const OJson& c : *it) {
      Capability cap;
      ASSIGN_OR_RETURN(cap.identifier, get<std::string>(c, "identifier", "capability"));
      ASSIGN_OR_RETURN(cap.description, get<std::string>(c, "description", "capability", std::string()));
      // One entry without its window patterns or permissions fails the whole document.
      ASSIGN_OR_RETURN(cap.windows, get<std::vector<std::string>>(c, "windows", "capability"));
      ASSIGN_OR_RETURN(cap.permissions, get<std::vector<std::string>>(c, "permissions", "capability"));
      config.capabilities.push_back(std::move(cap));
    }
  }
  return config;
}

// Parses the embedded text anew on each call; the result is the caller's own copy.
base::Result<AppConfig> packaged_config() {
  auto text = embedded_shell_file("shell.json");
  if (!text) return base::Error("the packaged configuration is missing");
  return parse_config(*text);
}

}  // namespace shell
