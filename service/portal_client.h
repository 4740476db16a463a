// The portal's address and credentials, the HTTPS client built from them, and the four portal
// operations. There is no client, and so no portal traffic, until the agent's first credentials.
//
// Every member has its own asynchronous lock; the `http_client` lock is held for the whole of a
// request, so portal requests are serialised across the service (one at a time). The service's
// own portal work goes ahead of desktop requests (`service_calls`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pellis/assets.pb.h"
#include "pellis/config.pb.h"
#include "pellis/exemption.pb.h"
#include "pellis/types.pb.h"
#include "base/async_lock.h"
#include "service/http_client.h"

namespace portal_client {

namespace asio = boost::asio;

// A portal address is accepted only when its host ends with this suffix.
inline constexpr std::string_view PORTAL_HOST_SUFFIX = ".corvantis.com";

inline constexpr std::string_view CONFIG_PATH = "/pellis/api/v2/config";
inline constexpr std::string_view ASSETS_PATH = "/pellis/api/v2/assets";
inline constexpr std::string_view EXEMPTION_REQUEST_PATH = "/pellis/api/v2/exemption-request";
inline constexpr std::string_view EXEMPTION_STATUS_PATH = "/pellis/api/v2/exemption-status";

inline constexpr std::string_view NO_HTTP_CLIENT = "No HTTP client available - waiting for access token";

class PortalClient {
 public:
  // `ex` serves the locks; `blocking` is the blocking pool on which transfers run.
  PortalClient(const asio::any_io_executor& ex, asio::any_io_executor blocking);
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  svc::AsyncLock<std::optional<http_client::HttpClient>> http_client;
  svc::AsyncLock<std::string> base_url;
  svc::AsyncLock<std::string> access_token;
  svc::AsyncLock<std::string> agent_identity_token;
  // The service's own portal work of several steps (the configuration and assets fetch, the
  // credentials handling with it) holds a pass while it runs; a desktop request waits for the
  // passes taken before it before it queues for `http_client`. One desktop connection's requests
  // come back to back, each queueing again as soon as the one before is answered: without this,
  // one of them would take its turn between every two steps of a fetch. A single request, such
  // as the exemption status check, needs no pass: it keeps its place in the lock's queue.
  svc::PriorityGate service_calls;

  [[nodiscard]] const asio::any_io_executor& blocking_executor() const { return blocking_; }

 private:
  asio::any_io_executor blocking_;
};

using PortalClientRef = std::shared_ptr<PortalClient>;

// Checks a portal address: https only, host under PORTAL_HOST_SUFFIX. Returns the error text of
// the first check that fails.
base::Status validate_portal_url(const std::string& address);

// Installs an HTTP client for the given credentials. `address` is absent when the credentials
// carried none (the stored one is reused). Returns true when a new client was installed, false
// when everything was unchanged and a client exists.
asio::awaitable<base::Result<bool>> update_credentials(PortalClientRef portal,
                                                      std::optional<std::string> address,
                                                      std::string access_token,
                                                      std::string agent_identity_token);

// Drops the HTTP client (authorisation failure); the next credentials install a new one.
asio::awaitable<void> clear_http_client(PortalClientRef portal);

// GET the configuration; nothing when the portal answers 304.
asio::awaitable<base::Result<std::optional<pellis::ConfigResponse>>> fetch_config(
    PortalClientRef portal, std::optional<std::uint64_t> version);

// GET the assets; nothing when the portal answers 304.
asio::awaitable<base::Result<std::optional<pellis::AssetsResponse>>> fetch_assets(
    PortalClientRef portal, std::optional<std::uint64_t> version);

// POST an exemption request built from the incident's values.
asio::awaitable<base::Result<pellis::ExemptionResponse>> create_exemption_request(
    PortalClientRef portal, std::string incident_id, pellis::ProductType product_type,
    std::string user_id, std::string justification,
    std::map<std::string, std::string> product_context);

// POST an exemption status query.
asio::awaitable<base::Result<pellis::ExemptionStatusResponse>> fetch_exemption_status(
    PortalClientRef portal, pellis::ExemptionStatusRequest request);

// A new random version-4 UUID: 36 lower-case hexadecimal characters with hyphens.
std::string new_request_id();

}  // namespace portal_client
