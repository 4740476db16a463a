// Runs a task under a log record scope (logger::RecordScope): every piece of the task that its
// executor runs (its start, and each resumption after a wait) makes the scope current on the
// thread that runs it, and the scope before it current again afterwards. So every record the
// task writes, however deep in the code and on whichever worker thread, counts against that
// scope, while other tasks on the same threads write under their own.
//
//   auto scoped = svc::with_record_scope(co_await asio::this_coro::executor, scope);
//   co_await asio::co_spawn(scoped, work(), asio::use_awaitable);
//
// Work the task hands to another executor (a blocking pool) runs outside the scope.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "logger/logger.h"

namespace svc {

namespace asio = boost::asio;

// An executor that runs everything through `Inner` (a strand keeps its order) with `scope`
// current. Its properties are those of `Inner`.
template <class Inner>
class ScopedExecutor {
 public:
  ScopedExecutor(Inner inner, std::shared_ptr<logger::RecordScope> scope) noexcept
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& property) const noexcept {
    return asio::query(inner_, property);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& property) const {
    using Required = std::decay_t<decltype(asio::require(inner_, property))>;
    return ScopedExecutor<Required>(asio::require(inner_, property), scope_);
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& property) const {
    using Preferred = std::decay_t<decltype(asio::prefer(inner_, property))>;
    return ScopedExecutor<Preferred>(asio::prefer(inner_, property), scope_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute(
        [scope = scope_, f = std::forward<Function>(f)]() mutable {
          logger::ScopeGuard current(scope.get());
          std::move(f)();
        });
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.scope_ == b.scope_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<logger::RecordScope> scope_;
};

// `inner` with `scope` current for everything it runs.
inline asio::any_io_executor with_record_scope(asio::any_io_executor inner,
                                               std::shared_ptr<logger::RecordScope> scope) {
  return asio::any_io_executor(
      ScopedExecutor<asio::any_io_executor>(std::move(inner), std::move(scope)));
}

}  // namespace svc
