// The one error type of the project: an English message with a chain of context texts.
//
// An error starts as its innermost cause; every layer that passes it up may wrap it with a
// context text ("Failed to read message length"). Callers either show the outermost message
// alone (`message()`) or the whole chain joined by ": " (`chain()`).
//
// Operations return `base::Result<T>`: a value or an error, never both. There are no
// exceptions for expected failures.
//
// Where a caller must act on the kind of failure, the error carries a `Code` (set where the
// failure is known: a missing row, a refused peer, an HTTP status) and, for portal replies, the
// HTTP status itself. Both survive every context added later. The texts never change with them.
//
// Propagation: `TRY(expr)` returns the error of a failed `Status`/`Result`; `ASSIGN_OR_RETURN(lhs,
// expr)` also assigns the value. Coroutines use `CO_TRY` / `CO_ASSIGN_OR_RETURN` (co_return).
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// What kind of failure an error is, for callers that act on it (in the spirit of the canonical
// status codes). `Unknown` is every error nobody classified.
enum class Code : std::uint8_t {
  Unknown = 0,
  InvalidArgument,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  Unauthenticated,
  Unavailable,
  DeadlineExceeded,
  Cancelled,
  ResourceExhausted,
  DataLoss,
  Internal,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { texts_.push_back(std::move(message)); }
  Error(Code code, std::string message) : code_(code) { texts_.push_back(std::move(message)); }

  [[nodiscard]] Code code() const { return code_; }
  // The HTTP status of the reply that failed, 0 when the failure is not an HTTP reply.
  [[nodiscard]] int http_status() const { return http_status_; }

  [[nodiscard]] Error with_code(Code code) && {
    code_ = code;
    return std::move(*this);
  }
  [[nodiscard]] Error with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }

  // A new error whose outermost message is `outer`, caused by this one.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e = *this;
    e.texts_.push_back(std::move(outer));
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    texts_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The context added last (or the cause itself when no context was added).
  [[nodiscard]] const std::string& message() const {
    static const std::string empty;
    return texts_.empty() ? empty : texts_.back();
  }

  // Outermost first, each cause after it, joined by ": ".
  [[nodiscard]] std::string chain() const {
    std::string out;
    for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

  // The texts, outermost first.
  [[nodiscard]] std::vector<std::string> messages() const {
    return {texts_.rbegin(), texts_.rend()};
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> texts_;  // innermost first: adding context is a push_back
  Code code_ = Code::Unknown;
  int http_status_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Wraps a failure with a context text; a value passes through.
  Result context(std::string outer) && {
    if (has_value()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

  Result context(std::string outer) && {
    if (!failed_) return {};
    return std::move(error_).context(std::move(outer));
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace base

#define BASE_TRY_CONCAT_INNER(a, b) a##b
#define BASE_TRY_CONCAT(a, b) BASE_TRY_CONCAT_INNER(a, b)
#define BASE_TRY_TMP BASE_TRY_CONCAT(base_try_result_, __LINE__)

#define BASE_TRY_IMPL(ret, tmp, ...) \
  do {                               \
    auto tmp = (__VA_ARGS__);        \
    if (!tmp) ret std::move(tmp).error(); \
  } while (0)

#define BASE_ASSIGN_OR_RETURN_IMPL(ret, tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                            \
  if (!tmp) ret std::move(tmp).error();                \
  lhs = std::move(tmp).value()

// Returns the error of a failed Status or Result from the enclosing function.
#define TRY(...) BASE_TRY_IMPL(return, BASE_TRY_TMP, __VA_ARGS__)
// `ASSIGN_OR_RETURN(auto x, f());` or `ASSIGN_OR_RETURN(x, f());` (one per line).
#define ASSIGN_OR_RETURN(lhs, ...) BASE_ASSIGN_OR_RETURN_IMPL(return, BASE_TRY_TMP, lhs, __VA_ARGS__)
// The same inside a coroutine returning awaitable<Result<...>>; the expression may co_await.
#define CO_TRY(...) BASE_TRY_IMPL(co_return, BASE_TRY_TMP, __VA_ARGS__)
#define CO_ASSIGN_OR_RETURN(lhs, ...) \
  BASE_ASSIGN_OR_RETURN_IMPL(co_return, BASE_TRY_TMP, lhs, __VA_ARGS__)
