/*
 * Sends protobuf requests over HTTPS with libcurl and turns the replies into messages or typed
 * errors. A client comes from HttpClient::build, which prepares libcurl and checks the
 * credentials. get_into and post_into then each fill a self-contained Transfer, which send runs on
 * the blocking executor through perform. Two kinds of failure are kept apart on the way back:
 * without a status line the whole transfer is an error, while with one the result reaches
 * handle_response, which judges status, completeness and encoding in that order.
 */
#include "service/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/run_blocking.h"
#include "base/text.h"
#include "logger/logger.h"
#include "proto/decode.h"
#include "proto/json.h"

namespace http_client {

namespace {

// Holds its own copies of everything the request needs, so the blocking thread touches neither the
// client nor the caller's messages. It must outlive the transfer, because libcurl is given
// pointers into it.
struct Transfer {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines (or "Name;" for an empty value)
  bool post = false;
  std::string body;
  long timeout_ms = 0;
};

// Whenever body_error is set, the status is not zero: perform returns a plain error if no status
// line arrived.
struct TransferResult {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read in full (cut short, timed
  // out): the transfer error, with the code of its kind.
  std::optional<base::Error> body_error;
};

// The kind of a transfer failure: a timeout, or a portal that could not be reached or talked to.
base::Code transfer_code(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? base::Code::DeadlineExceeded : base::Code::Unavailable;
}

// The reply body as it arrives, never more than MAX_REPLY_BODY_SIZE bytes.
struct BodySink {
  std::string* body;
  // Needed because libcurl reports an aborted write the same way whatever the cause; this flag
  // tells perform that the size limit was the reason.
  bool too_long = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Compares with the space left instead of adding up the sizes, so a huge chunk cannot wrap
  // around. The subtraction itself cannot go below zero, since nothing is appended beyond the
  // limit. With 10 bytes left, a chunk of 20 is refused whole.
  if (n > MAX_REPLY_BODY_SIZE - sink->body->size()) {
    sink->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

// curl drops a header written as "Name:" with nothing after it; "Name;" sends it empty.
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The blocking transfer. Runs on a blocking-pool thread.
base::Result<TransferResult> perform(const Transfer& t) {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return base::Error("could not create a transfer handle");
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& line : t.headers) {
    // libcurl copies the line and returns the head of the list. On failure it returns null and
    // leaves the old list as it was, still owned by the smart pointer and freed on return.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return base::Error("could not build the request headers");
    (void)list.release();
    // The new head is usually the old pointer again. Ownership is given up first, because
    // resetting while still holding it would free the list that is about to be stored.
    list.reset(next);
  }
  // Starts empty, so a first byte of zero after the transfer means that libcurl had no details
  // beyond the error code.
  char errbuf[CURL_ERROR_SIZE] = {0};
  TransferResult out;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Transfers run on pool threads, and signals for timeouts are not usable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer from connecting to the last body byte, so a reply that trickles in
  // slowly ends too.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, t.timeout_ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed, so the bearer token stays with the configured host. The 3xx status
  // comes back as it is and counts as a failure, apart from the 304 that get_into handles.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // libcurl keeps only the pointer, so the list has to live until the transfer has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  BodySink sink{&out.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // A body announced longer than the limit is refused before any of it is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BODY_SIZE));
  if (t.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied, so it must stay alive and unchanged during the transfer. The
    // explicit size is needed because encoded protobuf can contain zero bytes, which would
    // otherwise end it early.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  // Asked for even after a failure: the status stays 0 when no reply line arrived, and the
  // branches below use that to tell the two kinds of failure apart.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // Both ways of exceeding the limit meet here, ahead of the general error check, so they get
  // their own code instead of the generic transfer one. The partial body is dropped and its memory
  // given back.
  if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    std::string text =
        fmt::format("reply body exceeds the limit of {} bytes", MAX_REPLY_BODY_SIZE);
    QLOG_ERROR("Reply from {} refused: {}", t.url, text);
    out.body.clear();
    out.body.shrink_to_fit();
    base::Error error(base::Code::ResourceExhausted, std::move(text));
    if (out.status == 0) return error;
    out.body_error = std::move(error);
    return out;
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text = fmt::format("{} ({})", text, errbuf);
    base::Error error(transfer_code(rc), std::move(text));
    // Without a status line nothing of the reply arrived: a transport failure.
    if (out.status == 0) return error;
    out.body_error = std::move(error);
  }
  return out;
}

// Moves the blocking libcurl call off the coroutine's executor; the caller is suspended until the
// result is there.
asio::awaitable<base::Result<TransferResult>> send(asio::any_io_executor blocking, Transfer t) {
  // The function object owns the transfer for as long as it runs.
  auto transfer = [t = std::move(t)] { return perform(t); };
  co_return co_await base::run_blocking(std::move(blocking), std::move(transfer));
}

// Shared by GET and POST: status check, body, decode, debug rendering.
base::Status handle_response(const std::string& url, const TransferResult& res,
                             google::protobuf::Message* reply) {
  const int status = static_cast<int>(res.status);
  // Tested before body_error, so a failed status decides the error code even if its body was cut
  // short. Such a body is not quoted, and the text reads "Unknown error" instead.
  if (res.status < 200 || res.status > 299) {
    // The body as text: an invalid byte sequence becomes U+FFFD, so the log and the error
    // always hold valid UTF-8, and a line break or another control character is written out,
    // so the record, and every record that shows the error, stays one line of the service's own.
    const std::string text =
        res.body_error ? std::string("Unknown error") : text::escape_control(text::utf8_lossy(res.body));
    QLOG_ERROR("HTTP request failed - URL: {}, Status: {}, Error: {}", url,
               status_text(res.status), text);
    return base::Error(code_for_status(status), fmt::format("Request to {} failed with status {}: {}",
                                                            url, status_text(res.status), text))
        .with_http_status(status);
  }
  // A successful status with an incomplete body is still a failure. Decoding is not attempted,
  // since a truncated protobuf can decode without complaint and lose fields. The error keeps the
  // code of the transfer failure.
  if (res.body_error) {
    return base::Error(*res.body_error)
        .context(fmt::format("Failed to read response body from {}", url))
        .with_http_status(status);
  }
  QLOG_DEBUG("Response from {}: {} bytes of protobuf data", url, res.body.size());
  // Removes what the caller's message held before, so an empty body, which is a valid encoding of
  // a message with default values, does not leave old content behind.
  reply->Clear();
  if (res.body.empty()) {
    QLOG_INFO("Received empty response from {}", url);
    return {};
  }
  if (base::Status decoded = proto::decode_into(res.body, *reply); !decoded) {
    return base::Error(decoded.error().code(),
                       fmt::format("Failed to decode protobuf response from {}: {}", url,
                                   decoded.error().message()))
        .with_http_status(status);
  }
  // The level is checked first because the JSON rendering is built only for this log. If rendering
  // fails, the reply still counts as received.
  if (logger::enabled(logger::Level::Debug)) {
    auto json = proto::message_to_json(*reply);
    if (json) {
      QLOG_DEBUG("Response from {} ({} bytes):\n{}", url, res.body.size(),
                 logger::rendering(*json));
    } else {
      QLOG_DEBUG("Response from {} ({} bytes): <failed to convert to JSON: {}>", url,
                 res.body.size(), json.error().message());
    }
  }
  return {};
}

}  // namespace

void global_init() {
  // The flag is shared by the whole process, so building several clients, even from different
  // threads, initializes libcurl once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Code code_for_status(int status) {
  switch (status) {
    case 400: return base::Code::InvalidArgument;
    case 401: return base::Code::Unauthenticated;
    case 403: return base::Code::PermissionDenied;
    case 404: return base::Code::NotFound;
    case 408: return base::Code::DeadlineExceeded;
    case 409: return base::Code::AlreadyExists;
    case 413: return base::Code::ResourceExhausted;
    case 429: return base::Code::ResourceExhausted;
    case 499: return base::Code::Cancelled;
    case 502: return base::Code::Unavailable;
    case 503: return base::Code::Unavailable;
    case 504: return base::Code::DeadlineExceeded;
    default: break;
  }
  // Catches what the table above leaves open: 500 and 501 become Internal, and 418 becomes
  // InvalidArgument. Codes outside both ranges, such as an unfollowed 302, end up as Unknown.
  if (status >= 500 && status <= 599) return base::Code::Internal;
  if (status >= 400 && status <= 499) return base::Code::InvalidArgument;
  return base::Code::Unknown;
}

// Gives the number with its standard phrase for logs and errors, for example "404 Not Found"; a
// code without an entry, such as 599, is shown as the number alone.
std::string status_text(long status) {
  const char* reason = "";
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  if (*reason == '\0') return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

base::Result<HttpClient> HttpClient::build(std::string base_url, std::string access_token,
                                           std::string agent_identity_token,
                                           asio::any_io_executor blocking) {
  // Comes first because the version query and the transfers below need an initialized library.
  global_init();
  // A line break in a header value would let the value add headers of its own.
  for (const std::string* v : {&access_token, &agent_identity_token}) {
    // The explicit length of 3 is what includes the NUL in the search set; a plain literal would
    // end before it. A NUL matters because header lines are passed on as C strings and would be
    // cut there.
    if (v->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Error("credential contains a line break or NUL character");
    }
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Checked once here, so a library without TLS fails when the client is created and not at the
  // first request, as perform allows nothing but https.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return base::Error("the HTTP library has no TLS support");
  }
  HttpClient c;
  c.base_url_ = std::move(base_url);
  c.access_token_ = std::move(access_token);
  c.headers_.emplace(AGENT_VERSION_HEADER, AGENT_VERSION);
  c.headers_.emplace(AGENT_IDENTITY_HEADER, std::move(agent_identity_token));
  c.timeout_secs_ = TIMEOUT_SECS;
  c.blocking_ = std::move(blocking);
  QLOG_DEBUG("HTTP client created for base_url: {}, timeout: {}s", c.base_url_, c.timeout_secs_);
  return c;
}

// True means that the reply was filled, and false that the server answered 304, in which case the
// caller's message is left untouched.
asio::awaitable<base::Result<bool>> HttpClient::get_into(std::string path, QueryPairs query,
                                                         google::protobuf::Message* reply) const {
  // A client can be built before a token exists. The request then fails here, before any network
  // traffic.
  if (access_token_.empty()) {
    co_return base::Error("Cannot make request - no access token available yet");
  }
  std::string url = base_url_ + path;
  if (!query.empty()) {
    url += '?';
    bool first = true;
    // Pairs keep their given order: (x, 1) and (y, 2) turn the path "/a" into "/a?x=1&y=2".
    // Without pairs no question mark is added.
    for (const auto& [k, v] : query) {
      if (!first) url += '&';
      first = false;
      url += fmt::format("{}={}", k, v);
    }
  }
  QLOG_INFO("Sending GET request to: {}", url);
  Transfer t;
  t.url = url;
  t.timeout_ms = static_cast<long>(timeout_secs_) * 1000;
  t.headers.push_back("Accept: application/x-protobuf");
  t.headers.push_back(fmt::format("Authorization: Bearer {}", access_token_));
  for (const auto& [name, value] : headers_) t.headers.push_back(header_line(name, value));

  base::Result<TransferResult> res = co_await send(blocking_, std::move(t));
  if (!res) {
    std::string text = fmt::format("Failed to send GET request to {}: {}", url, res.error().message());
    QLOG_ERROR("{}", text);
    co_return base::Error(res.error().code(), std::move(text));
  }
  // Has to come before handle_response, which treats anything outside 200 to 299 as a failure. A
  // 304 with a transfer error is not accepted here and goes on to be reported as one.
  if (res->status == 304 && !res->body_error) {
    QLOG_INFO("GET request to {} returned 304 Not Modified", url);
    co_return false;
  }
  base::Status handled = handle_response(url, *res, reply);
  if (!handled) {
    QLOG_ERROR("GET request to {} failed: {}", url, handled.error().message());
    co_return std::move(handled).error();
  }
  QLOG_INFO("GET request to {} succeeded", url);
  co_return true;
}

// Follows the same steps as get_into but has no "not modified" outcome, so a 304 is an error here
// and success means that the reply was filled.
asio::awaitable<base::Status> HttpClient::post_into(std::string path,
                                                    const google::protobuf::Message* request,
                                                    google::protobuf::Message* reply) const {
  if (access_token_.empty()) {
    co_return base::Error("Cannot make request - no access token available yet");
  }
  std::string url = base_url_ + path;
  QLOG_INFO("Sending POST request to: {}", url);
  Transfer t;
  t.url = url;
  t.post = true;
  t.timeout_ms = static_cast<long>(timeout_secs_) * 1000;
  // Encoded before anything is sent, so a message that cannot be serialized never reaches the
  // network.
  if (!request->SerializeToString(&t.body)) {
    co_return base::Error(fmt::format("failed to encode {}", request->GetTypeName()))
        .context("Failed to encode request message to protobuf");
  }
  QLOG_DEBUG("Calling {} with {} bytes of protobuf data", url, t.body.size());
  t.headers.push_back("Content-Type: application/x-protobuf");
  t.headers.push_back("Accept: application/x-protobuf");
  t.headers.push_back(fmt::format("Authorization: Bearer {}", access_token_));
  for (const auto& [name, value] : headers_) t.headers.push_back(header_line(name, value));
  // Written with nothing after the colon on purpose: this form makes libcurl leave out the header
  // it would add by itself. The "Name;" form of header_line would send it empty instead.
  t.headers.push_back("Expect:");  // no 100-continue round trip

  base::Result<TransferResult> res = co_await send(blocking_, std::move(t));
  if (!res) {
    std::string text =
        fmt::format("Failed to send POST request to {}: {}", url, res.error().message());
    QLOG_ERROR("{}", text);
    co_return base::Error(res.error().code(), std::move(text));
  }
  base::Status handled = handle_response(url, *res, reply);
  if (!handled) {
    QLOG_ERROR("POST request to {} failed: {}", url, handled.error().message());
    co_return std::move(handled).error();
  }
  QLOG_INFO("POST request to {} succeeded", url);
  co_return base::Status{};
}

}  // namespace http_client
