// One proactive request for fresh credentials shortly before the portal access token expires,
// so that portal calls keep working. The agent answers a refresh request (type 9) with a new
// credentials message, which schedules the next refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/notification_app.h"

namespace token_refresh {

namespace asio = boost::asio;
using notification_app::NotificationAppRef;

// The refresh is due this long before the token expires.
inline constexpr std::uint64_t REFRESH_LEAD_SECS = 1800;
// The delay when the refresh moment has passed but the token is still valid.
inline constexpr std::uint64_t REFRESH_WINDOW_DELAY_SECS = 60;
// The longest single timer wait. A delay comes from the token, so it can be near 2^64 seconds,
// far beyond what a steady-clock duration in nanoseconds holds: longer delays are waited in
// steps of at most this length.
inline constexpr std::chrono::seconds MAX_TIMER_STEP = std::chrono::hours(24);

// Standard base64 (RFC 4648 alphabet). "=" ends the input; any other byte outside the alphabet
// (non-ASCII included) fails; leftover bits that do not complete a byte are dropped.
std::optional<std::string> base64_decode(std::string_view text);

// The "exp" claim of a JSON web token: three dot-separated parts, the second base64url-encoded
// UTF-8 JSON whose "exp" is a non-negative integer. Nothing when any of that fails.
std::optional<std::uint64_t> parse_jwt_exp(std::string_view token);

// When to refresh a token expiring at `exp`, seen at `now` (both Unix seconds).
struct RefreshPlan {
  std::uint64_t refresh_at = 0;  // exp - REFRESH_LEAD_SECS, 0 when exp is smaller
  std::uint64_t delay = 0;       // seconds from now
};
RefreshPlan plan_refresh(std::uint64_t exp, std::uint64_t now);

// Replaces the pending refresh with one due REFRESH_LEAD_SECS before the token's expiry. An
// unreadable token leaves the pending refresh in place.
asio::awaitable<void> schedule_refresh(NotificationAppRef app, std::string access_token);

// The one-shot refresh: waits `delay_secs`, then asks a connected agent for fresh credentials
// without waiting for room in its queue.
asio::awaitable<void> refresh_task(NotificationAppRef app, std::uint64_t delay_secs);

}  // namespace token_refresh
