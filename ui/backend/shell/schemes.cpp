// The two schemes of the shell: app://localhost/ serves the embedded pages, asset://localhost/
// serves files from the configured asset scope (the system product folder's Assets) and nothing
// else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "base/text.h"
#include "logger/logger.h"
#include "ui/backend/shell/assets.h"
#include "ui/backend/shell/permissions.h"
#include "ui/backend/shell/shell_impl.h"

namespace shell {

std::string mime_type_for(std::string_view name) {
  // Only the text after the last dot counts, in lower case: "logo.PNG" gives "png" and so
  // "image/png". A name without a dot, or with an ending not in the table, is sent as plain bytes.
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html"},         {"js", "text/javascript"},   {"css", "text/css"},
      {"json", "application/json"},  {"png", "image/png"},        {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},       {"gif", "image/gif"},        {"webp", "image/webp"},
  };
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

namespace {

void fail(WebKitURISchemeRequest* request, int code, const std::string& text) {
  GError* error = g_error_new_literal(g_quark_from_static_string("quenlow-shell"), code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void respond(WebKitURISchemeRequest* request, std::string body, const std::string& mime,
             const std::string& csp) {
  // The bytes object uses this string's buffer without copying it, and the stream may be read
  // after respond returns. The string therefore lives on the heap and is deleted by the free
  // function once the last reference to the bytes is gone.
  auto* data = new std::string(std::move(body));
  const gint64 size = static_cast<gint64>(data->size());
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference, so this one can go.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // Tells the web engine to keep to the declared type and not guess one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The request's path with its query and fragment dropped, as sent (still percent-encoded).
std::string request_path(WebKitURISchemeRequest* request, std::string_view origin) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // An address of another origin gives an empty path, which read_asset refuses.
  if (uri.compare(0, origin.size(), origin) != 0) return {};
  std::string rest = uri.substr(origin.size());
  // Cuts at whichever mark comes first: "/app.html?tab=2#home" becomes "/app.html".
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  return rest;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<AppImpl*>(user_data);
  // While loads are held, the request stays unanswered in the queue, which owns one reference to
  // it. Asset requests are not held.
  if (app->page_loads_held) {
    g_object_ref(request);
    app->held_page_requests.push_back(request);
    return;
  }
  serve_app_request(request, app);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<AppImpl*>(user_data);
  std::string encoded = request_path(request, ASSET_ORIGIN);
  // Drops the slash that divides host and path, leaving the encoded file path: "/%2Fsrv%2Fa.png"
  // becomes "%2Fsrv%2Fa.png", which decodes to "/srv/a.png". A path sent as "/srv/a.png" loses its
  // only leading slash and is refused as not absolute.
  if (!encoded.empty() && encoded.front() == '/') encoded.erase(encoded.begin());
  auto contents = read_asset(encoded, app->config.asset_scope);
  if (!contents) {
    logger::write_library_log(
        logger::Level::Warn, "shell",
        fmt::format("Asset request refused: {}: {}", text::escape_control(encoded),
                    contents.error().message()));
    // Every refusal has the code 403, a missing file included; the message tells them apart.
    fail(request, 403, contents.error().message());
    return;
  }
  respond(request, std::move(contents).value(), mime_type_for(encoded),
          app->config.content_security_policy);
}

}  // namespace

base::Result<std::string> read_asset(std::string_view encoded_path, const std::vector<std::string>& scope) {
  // Decodes once only, so "%252e" ends as the literal text "%2e". The result is null for a broken
  // escape such as "%zz" and for an encoded NUL.
  char* decoded_c = g_uri_unescape_string(std::string(encoded_path).c_str(), nullptr);
  if (decoded_c == nullptr) return base::Error(base::Code::InvalidArgument, "malformed asset path");
  std::string decoded(decoded_c);
  g_free(decoded_c);
  if (decoded.size() != std::strlen(decoded.c_str()) || decoded.empty() || decoded.front() != '/')
    return base::Error(base::Code::InvalidArgument, "asset path must be absolute");
  for (const auto& part : std::filesystem::path(decoded)) {
    // Whole components are compared, so "/srv/a..b/c.png" passes while "/srv/../c.png" does not.
    if (part == "..") return base::Error(base::Code::PermissionDenied, "asset path leaves its folder");
  }
  char resolved[PATH_MAX];
  // realpath follows links and fails if the file does not exist. The scope is then tested on its
  // result, so a link inside the folder is judged by where it leads.
  if (realpath(decoded.c_str(), resolved) == nullptr)
    return base::Error(base::Code::NotFound, "asset not found");
  if (!in_asset_scope(scope, resolved))
    return base::Error(base::Code::PermissionDenied, "asset path outside the asset scope");
  // Opens the path that was tested, not the one that was asked for. O_NOFOLLOW makes this fail if
  // the last component has become a link since.
  int fd = open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Error(base::Code::NotFound, "asset not readable");
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read. Folders and
  // devices stop here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::Error(base::Code::PermissionDenied, "asset is not a regular file");
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return less than asked, so the loop goes on until the size taken above is reached. A
  // signal only repeats the call; a file that has shrunk ends the loop early, and the resize below
  // cuts the unused tail.
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

void serve_app_request(WebKitURISchemeRequest* request, AppImpl* app) {
  std::string path = request_path(request, APP_ORIGIN);
  // The bare origin, with or without its slash, means the index page.
  if (path.empty() || path == "/") path = "/index.html";
  auto file = embedded_page(path);
  if (!file) {
    logger::write_library_log(logger::Level::Warn, "shell",
                              fmt::format("Page file not found: {}", text::escape_control(path)));
    fail(request, 404, fmt::format("not found: {}", path));
    return;
  }
  // respond takes over a string of its own, so the embedded page is copied.
  respond(request, std::string(*file), mime_type_for(path), app->config.content_security_policy);
}

// Both handlers get `app` as a plain pointer with no release function, so it must outlive every
// request this context can make.
void register_schemes(WebKitWebContext* context, AppImpl* app) {
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, app, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "asset"}) {
    // Marked secure, the schemes do not count as mixed content; CORS enabled lets pages make
    // cross-origin requests to them, as from an app page to an asset.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace shell
