/*
 * Works out from an access token's own expiry when a new one is needed, and asks for it then.
 * `schedule_refresh` reads the `exp` claim, turns it and the current time into a delay, and stores
 * a spawned `refresh_task` in the app's `token_refresh_task` slot in place of the one before. That
 * task sleeps for the delay, queues a request through `vantor_sender` and empties the slot.
 */
#include "service/token_refresh.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/text.h"
#include "logger/logger.h"

namespace token_refresh {

namespace {

// The 6-bit value of a base64 character, -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr std::array<std::int8_t, 256> BASE64 = base64_table();

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0; the cast would otherwise wrap to a huge time and make
  // tokens look expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// Gathers 6 bits per character and emits a byte whenever 8 are ready. "TWE=" gives 19, 22, 4:
// after two characters 1238 >> 4 is 77 ('M'), after the third the low byte of 79236 >> 2 is 97
// ('a'). The 2 bits left over are dropped, so padding is optional.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::int8_t v = BASE64[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_jwt_exp(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;

  std::string payload(parts[1]);
  // JWT parts use the URL-safe alphabet, while the table knows only '+' and '/'.
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  if (payload.size() % 4 == 2) payload += "==";
  if (payload.size() % 4 == 3) payload += "=";

  std::optional<std::string> bytes = base64_decode(payload);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which the object check
  // below refuses.
  const nlohmann::json claims = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  if (exp == claims.end()) return std::nullopt;
  // Unsigned covers every non-negative integer up to 2^64 - 1; a negative integer, a fraction or
  // a larger number (parsed as floating point) is refused.
  if (exp->is_number_unsigned()) return exp->get<std::uint64_t>();
  if (exp->is_number_integer() && exp->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(exp->get<std::int64_t>());
  }
  return std::nullopt;
}

RefreshPlan plan_refresh(std::uint64_t exp, std::uint64_t now) {
  RefreshPlan plan;
  // The subtraction is unsigned, so an expiry smaller than the lead must give 0 rather than wrap.
  plan.refresh_at = exp < REFRESH_LEAD_SECS ? 0 : exp - REFRESH_LEAD_SECS;
  if (now < plan.refresh_at) {
    plan.delay = plan.refresh_at - now;
  } else if (now < exp) {
    // With a lead of 300, say, and exp 5000, refresh_at is 4700: at 4000 the delay is 700, at 4800
    // it is this fixed one, and from 5000 on it is 0.
    plan.delay = REFRESH_WINDOW_DELAY_SECS;
  } else {
    plan.delay = 0;
  }
  return plan;
}

asio::awaitable<void> schedule_refresh(NotificationAppRef app, std::string access_token) {
  std::optional<std::uint64_t> exp = parse_jwt_exp(access_token);
  if (!exp) {
    QLOG_WARN("Failed to parse JWT exp claim, cannot schedule proactive refresh");
    // The slot is left alone here, so a refresh scheduled for an earlier token stays pending.
    co_return;
  }
  const std::uint64_t now = unix_now();
  const RefreshPlan plan = plan_refresh(*exp, now);
  if (plan.delay == 0) {
    QLOG_INFO("Token already within refresh window (exp={}, now={}), refreshing immediately", *exp,
              now);
  } else {
    QLOG_INFO("Scheduling proactive token refresh in {} seconds (exp={}, refresh_at={})",
              plan.delay, *exp, plan.refresh_at);
  }

  // One hold of the slot from the abort to the store: a refresh that fires at once empties the
  // slot only after its handle is in it, so no finished task is left behind as pending.
  auto pending = co_await app->token_refresh_task.lock();
  std::optional<svc::TaskHandle> old = std::exchange(*pending, std::nullopt);
  if (old) old->abort();
  *pending = svc::spawn_task(app->executor(), refresh_task(app, plan.delay), "token refresh",
                             [](const std::string& text) { QLOG_ERROR("{}", text); });
}

asio::awaitable<void> refresh_task(NotificationAppRef app, std::uint64_t delay_secs) {
  if (delay_secs != 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // `exp` can be as large as 2^64 - 1, more seconds than the timer's clock can represent, so a
    // long delay is slept in steps: with a step of 100, 250 becomes 100, 100 and 50.
    const auto max_step = static_cast<std::uint64_t>(MAX_TIMER_STEP.count());
    for (std::uint64_t remaining = delay_secs; remaining > 0;) {
      const std::uint64_t step = std::min(remaining, max_step);
      timer.expires_after(std::chrono::seconds(static_cast<std::int64_t>(step)));
      co_await timer.async_wait(asio::use_awaitable);
      remaining -= step;
    }
  }
  QLOG_INFO("Proactive token refresh timer fired, sending RefreshAuthInfoRequest");

  // This lock is held until the coroutine ends, so the slot's lock is taken inside it; code
  // needing both must keep that order or risk a deadlock.
  auto sender = co_await app->vantor_sender.lock();
  if (sender->has_value()) {
    if (auto failed = notification_app::try_queue_refresh_request(***sender)) {
      QLOG_ERROR("Failed to send proactive RefreshAuthInfoRequest to VANTOR: {}", *failed);
    } else {
      QLOG_INFO("Sent proactive RefreshAuthInfoRequest to VANTOR");
    }
  } else {
    QLOG_WARN("Cannot send proactive RefreshAuthInfoRequest - VANTOR not connected");
  }
  // Reached after a failed send too: nothing is retried here, and the next `schedule_refresh`
  // starts afresh.
  auto pending = co_await app->token_refresh_task.lock();
  pending->reset();
}

}  // namespace token_refresh
