// A count of live tasks of one kind (the connection tasks of a server), readable from any
// thread by tests and benchmarks. Shutdown does not await connection tasks; the count only
// tells how many are still running.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace svc {

class LiveCount {
 public:
  // Held by a running task: counts it from creation until destruction.
  class Token {
   public:
    explicit Token(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) { ++*n_; }
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (n_) --*n_;
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> n_;
  };

  [[nodiscard]] Token enter() const { return Token(n_); }
  [[nodiscard]] std::size_t value() const { return n_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace svc
