/*
 * Keeps one HTTP client for the portal, built from an address and two tokens, and sends the
 * service's portal calls through it. update_credentials checks and stores new values, builds a
 * client from them and installs it; clear_http_client removes it after an authorisation failure.
 * The fetch and post functions hold the client's lock for the whole request, so these calls run
 * one after another, and replacing or clearing the client waits for the one in progress. Without a
 * client they return the NO_HTTP_CLIENT error and send nothing.
 */
#include "service/portal_client.h"

#include <curl/curl.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"

namespace portal_client {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to libcurl's allocator and have to go back through curl_free,
// not delete.
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// One URL part as text; empty when the URL has no such part.
std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Every failure reads as an empty part, so the scheme and host checks need no error path of
  // their own.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// Tests for presence, not for zero: version 12 gives the pair v=12, version 0 gives v=0, and no
// version gives no pair at all.
http_client::QueryPairs version_query(std::optional<std::uint64_t> version) {
  http_client::QueryPairs q;
  if (version) q.emplace_back("v", fmt::format("{}", *version));
  return q;
}

}  // namespace

// Starts with no client and empty credentials, so calls fail until update_credentials has
// succeeded once. The blocking executor is kept to be handed to each client built later.
PortalClient::PortalClient(const asio::any_io_executor& ex, asio::any_io_executor blocking)
    : http_client(ex),
      base_url(ex),
      access_token(ex),
      agent_identity_token(ex),
      blocking_(std::move(blocking)) {
  QLOG_DEBUG("Creating Portal client (waiting for PortalAuthInfo)");
  // Means the namespace, although the class has a member of the same name: before `::` only
  // namespaces, types and templates are looked up.
  http_client::global_init();
  QLOG_DEBUG("Portal client created successfully");
}

base::Status validate_portal_url(const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    return base::Error(
        fmt::format("Invalid portal URL '{}': {}", text::escape_control(address), "out of memory"));
  }
  // The flag lets a scheme libcurl does not support get through parsing, so that it is refused
  // below with a message naming it. An address without any scheme already fails here.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Error(fmt::format("Invalid portal URL '{}': {}", text::escape_control(address),
                                   curl_url_strerror(rc)));
  }
  std::string scheme = text::ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
  if (scheme != "https") {
    return base::Error(
        fmt::format("Portal URL must use https scheme, got '{}'", text::escape_control(scheme)));
  }
  // Only the parsed host is compared, so a matching text in the user part, path or query does not
  // count. Lower-casing makes the comparison ignore the case of the address, which requires the
  // suffix itself to be in lower case.
  std::string host = text::ascii_lower(url_part(url.get(), CURLUPART_HOST));
  if (!host.ends_with(PORTAL_HOST_SUFFIX)) {
    return base::Error(fmt::format("Portal host '{}' not in allowlist (*{})",
                                   text::escape_control(host), PORTAL_HOST_SUFFIX));
  }
  return {};
}

// Returns true when a new client was installed, false when nothing had changed, and an error
// otherwise. The caller uses this to decide whether to fetch the configuration again.
asio::awaitable<base::Result<bool>> update_credentials(PortalClientRef portal,
                                                      std::optional<std::string> address,
                                                      std::string access_token,
                                                      std::string agent_identity_token) {
  // 1. The address: reuse the stored one when none was given, else check the new one.
  std::string new_url;
  if (!address) {
    auto g = co_await portal->base_url.lock();
    new_url = *g;
    g.unlock();
    // Happens when a message without an address arrives before any address was stored.
    if (new_url.empty()) co_return base::Error("Cannot create HTTP client - no base URL available");
  } else {
    // Comes before anything is stored, so a refused address leaves the old credentials and client
    // in place.
    CO_TRY(validate_portal_url(*address));
    new_url = *address;  // stored exactly as received
  }

  // 2. Unchanged credentials with a client installed: nothing to do.
  {
    // The three locks are held together so that the comparison sees one consistent set. They are
    // taken in the order address, access token, identity token, then client; code that nests them
    // has to keep this order or risk a deadlock.
    auto url_guard = co_await portal->base_url.lock();
    auto token_guard = co_await portal->access_token.lock();
    auto identity_guard = co_await portal->agent_identity_token.lock();
    if (*url_guard == new_url && *token_guard == access_token &&
        *identity_guard == agent_identity_token) {
      auto client_guard = co_await portal->http_client.lock();
      // With equal values but no client, as after clear_http_client, the work goes on and builds a
      // new one.
      if (client_guard->has_value()) {
        QLOG_DEBUG("PortalAuthInfo credentials unchanged, skipping HTTP client recreation");
        co_return false;
      }
    }
  }

  // 3. Store the new values, one lock at a time.
  {
    auto g = co_await portal->base_url.lock();
    std::string old = *g;
    *g = new_url;
    // The first address stored replaces an empty one and is not logged as an update.
    if (!old.empty() && old != new_url) {
      QLOG_INFO("Updated PELLIS Portal URL from {} to {}", text::escape_control(old),
                text::escape_control(new_url));
    }
  }
  {
    // Copied rather than moved, because both tokens are still needed to build the client.
    auto g = co_await portal->access_token.lock();
    *g = access_token;
  }
  {
    auto g = co_await portal->agent_identity_token.lock();
    *g = agent_identity_token;
  }

  // 4. Build the client; a failure keeps the previous client installed.
  base::Result<http_client::HttpClient> built = http_client::HttpClient::build(
      new_url, std::move(access_token), std::move(agent_identity_token), portal->blocking_executor());
  if (!built) co_return std::move(built).error().context("Failed to build HTTP client");

  // 5. Install it.
  auto client_guard = co_await portal->http_client.lock();
  // Read before emplace, which destroys the old client and would make the answer always true. The
  // lock is granted only once a running request has finished, so no client is replaced in the
  // middle of a call.
  bool had_client = client_guard->has_value();
  client_guard->emplace(std::move(*built));
  client_guard.unlock();
  if (had_client) {
    QLOG_INFO("Recreated HTTP client with updated credentials");
  } else {
    QLOG_INFO("Created new HTTP client with credentials");
  }
  co_return true;
}

// Leaves the stored address and tokens alone, so a later message without an address can still
// build a client.
asio::awaitable<void> clear_http_client(PortalClientRef portal) {
  auto g = co_await portal->http_client.lock();
  g->reset();
  g.unlock();
  QLOG_INFO("Cleared HTTP client due to authentication failure");
}

namespace {

// The two versioned GETs differ only in path, reply type and the noun of their records.
template <class M>
asio::awaitable<base::Result<std::optional<M>>> fetch_versioned(
    PortalClientRef portal, std::string_view path, std::optional<std::uint64_t> version,
    std::string_view noun, std::string_view capitalised_noun) {
  QLOG_INFO("Fetching pellis {}", noun);
  // Held until the reply is in, since the client lives inside the locked optional and must not be
  // replaced while it is in use.
  auto client = co_await portal->http_client.lock();
  if (!client->has_value()) co_return base::Error(std::string(NO_HTTP_CLIENT));
  auto result = co_await (*client)->template get_protobuf<M>(std::string(path),
                                                             version_query(version));
  client.unlock();
  // The result has two layers: an error, or an optional that holds new data or is empty when the
  // portal answered 304. Callers have to check both.
  if (!result) {
    QLOG_ERROR("Failed to retrieve pellis {}: {}", noun, result.error().message());
  } else if (result->has_value()) {
    QLOG_INFO("Successfully retrieved pellis {} (new data)", noun);
  } else {
    QLOG_INFO("{} not modified (304)", capitalised_noun);
  }
  co_return result;
}

}  // namespace

// Not a coroutine itself: it hands back the inner one, which starts when awaited. The path and
// nouns travel as views, so they have to refer to constants that outlive this call.
asio::awaitable<base::Result<std::optional<pellis::ConfigResponse>>> fetch_config(
    PortalClientRef portal, std::optional<std::uint64_t> version) {
  return fetch_versioned<pellis::ConfigResponse>(std::move(portal), CONFIG_PATH, version,
                                                 "config", "Config");
}

asio::awaitable<base::Result<std::optional<pellis::AssetsResponse>>> fetch_assets(
    PortalClientRef portal, std::optional<std::uint64_t> version) {
  return fetch_versioned<pellis::AssetsResponse>(std::move(portal), ASSETS_PATH, version,
                                                 "assets", "Assets");
}

std::string new_request_id() {
  std::array<unsigned char, 16> b{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted; a short result moves
  // `filled` on, and a failed call adds nothing and is repeated.
  while (filled < b.size()) {
    ssize_t n = getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // Replaces the upper four bits: 0xAB becomes 0x4B, so the third group of the text starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Replaces the top two bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens
    // fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

asio::awaitable<base::Result<pellis::ExemptionResponse>> create_exemption_request(
    PortalClientRef portal, std::string incident_id, pellis::ProductType product_type,
    std::string user_id, std::string justification,
    std::map<std::string, std::string> product_context) {
  QLOG_INFO("Creating exemption request for incident: {}", text::escape_control(incident_id));
  // Has to come before the client's lock: the credentials update and fetch being waited for need
  // that same lock, and holding it here would block both sides for good.
  co_await portal->service_calls.wait_for_earlier();
  auto client = co_await portal->http_client.lock();
  if (!client->has_value()) {
    QLOG_ERROR("No HTTP client available - skipping exemption request for incident: {}",
               text::escape_control(incident_id));
    co_return base::Error(std::string(NO_HTTP_CLIENT));
  }
  pellis::ExemptionRequest body;
  // Each call makes a new id, so a repeated request for the same incident carries a different one.
  body.set_request_id(new_request_id());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Splits the time into whole seconds and the rest: 12.345 s gives 12 seconds and 345,000,000
  // nanoseconds. The rest stays below 1,000,000,000 and fits the 32-bit field.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  body.mutable_timestamp()->set_seconds(secs.count());
  body.mutable_timestamp()->set_nanos(
      static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
  body.set_tsg_id("");
  body.set_incident_id(incident_id);
  body.set_product_type(product_type);
  body.set_user_id(user_id);
  body.set_justification(justification);
  for (auto& [k, v] : product_context) (*body.mutable_product_context())[k] = v;
  body.set_exemption_requested(true);

  auto result = co_await (*client)->post_protobuf<pellis::ExemptionResponse>(
      std::string(EXEMPTION_REQUEST_PATH), body);
  client.unlock();
  if (!result) {
    QLOG_ERROR("Failed to create exemption request for incident {}: {}",
               text::escape_control(incident_id), result.error().message());
  } else {
    QLOG_INFO("Successfully created exemption request for incident: {}",
              text::escape_control(incident_id));
  }
  co_return result;
}

// Does not wait at the `service_calls` gate as create_exemption_request does; it only takes its
// turn for the client's lock.
asio::awaitable<base::Result<pellis::ExemptionStatusResponse>> fetch_exemption_status(
    PortalClientRef portal, pellis::ExemptionStatusRequest request) {
  QLOG_INFO("Fetching exemption status");
  auto client = co_await portal->http_client.lock();
  if (!client->has_value()) co_return base::Error(std::string(NO_HTTP_CLIENT));
  auto result = co_await (*client)->post_protobuf<pellis::ExemptionStatusResponse>(
      std::string(EXEMPTION_STATUS_PATH), request);
  client.unlock();
  if (!result) {
    QLOG_ERROR("Failed to retrieve exemption status: {}", result.error().chain());
  } else {
    QLOG_INFO("Successfully retrieved exemption status");
  }
  co_return result;
}

}  // namespace portal_client
