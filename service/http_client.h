// One HTTPS client for one set of portal credentials: protobuf GET and POST with the bearer
// token and the agent headers, the HTTP outcome turned into a typed result.
//
// The transfer itself is a blocking libcurl call; it runs on the runtime's blocking pool so a
// slow portal never holds a worker thread. Redirects are never followed (a redirect would carry
// the bearer token to a host nobody checked), only https is spoken, the server certificate is
// verified against the system trust store, and no request header is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "base/error.h"

namespace http_client {

namespace asio = boost::asio;

inline constexpr std::string_view AGENT_VERSION = "6.1.14.459";
inline constexpr std::string_view AGENT_VERSION_HEADER = "X-Corvantis-Agent-Version";
inline constexpr std::string_view AGENT_IDENTITY_HEADER = "agent-identity-tags";
inline constexpr std::uint32_t TIMEOUT_SECS = 30;
// The most reply body bytes read from the portal. The largest reply is the assets archive, whose
// unpacked content may reach 5 MiB (stored entries barely shrink, and the ZIP and protobuf
// framing add a little); a longer body is refused as soon as it is seen instead of growing
// the service's memory for as long as the portal keeps sending.
inline constexpr std::size_t MAX_REPLY_BODY_SIZE = 8 * 1024 * 1024;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Initialises libcurl once per process; call before other threads start (later calls are free).
void global_init();

// The code of a failed reply's HTTP status: 401 Unauthenticated, 403 PermissionDenied, 404
// NotFound, 429 ResourceExhausted, 502/503 Unavailable, 408/504 DeadlineExceeded, other 4xx
// InvalidArgument, other 5xx Internal, anything else Unknown. Every error of a reply that
// arrived carries that status (`base::Error::http_status`); transport failures carry no status
// and the code Unavailable (DeadlineExceeded for a timeout).
base::Code code_for_status(int status);

// "401 Unauthorized", "304 Not Modified", ...: the status and its standard reason phrase.
std::string status_text(long status);

class HttpClient {
 public:
  // Builds the client for one set of credentials. `blocking` is the executor of the blocking
  // pool on which transfers run.
  static base::Result<HttpClient> build(std::string base_url, std::string access_token,
                                        std::string agent_identity_token,
                                        asio::any_io_executor blocking);

  // GET base_url + path (+ "?k=v&..." unencoded). Nothing on 304.
  template <class M>
  asio::awaitable<base::Result<std::optional<M>>> get_protobuf(std::string path,
                                                               QueryPairs query) const {
    M reply;
    CO_ASSIGN_OR_RETURN(bool modified, co_await get_into(std::move(path), std::move(query), &reply));
    if (!modified) co_return std::optional<M>{};
    co_return std::optional<M>{std::move(reply)};
  }

  // POST base_url + path with the encoded request. A 304 is an error like any other status.
  template <class M>
  asio::awaitable<base::Result<M>> post_protobuf(std::string path,
                                                 const google::protobuf::Message& request) const {
    M reply;
    CO_TRY(co_await post_into(std::move(path), &request, &reply));
    co_return reply;
  }

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& access_token() const { return access_token_; }
  [[nodiscard]] const std::map<std::string, std::string>& headers() const { return headers_; }
  [[nodiscard]] std::uint32_t timeout_secs() const { return timeout_secs_; }

 private:
  HttpClient() = default;

  // Both keep their pointers valid only for the duration of the awaited call.
  asio::awaitable<base::Result<bool>> get_into(std::string path, QueryPairs query,
                                               google::protobuf::Message* reply) const;
  asio::awaitable<base::Status> post_into(std::string path,
                                          const google::protobuf::Message* request,
                                          google::protobuf::Message* reply) const;

  std::string base_url_;
  std::string access_token_;
  std::map<std::string, std::string> headers_;
  std::uint32_t timeout_secs_ = TIMEOUT_SECS;
  asio::any_io_executor blocking_;
};

}  // namespace http_client
