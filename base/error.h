// The one error type of the project: an English message with a chain of context texts.
//
// An error starts as its innermost cause; every layer that passes it up may wrap it with a
// context text ("Failed to read message length"). Callers either show the outermost message
// alone (`message()`) or the whole chain joined by ": " (`chain()`).
//
// Operations return `base::Result<T>`: a value or an error, never both. There are no
// exceptions for expected failures.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { texts_.push_back(std::move(message)); }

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
