/*
 * Checks how errors gather context and travel through plain functions and coroutines, and how
 * blocking work is handed to a thread pool. parse_digit supplies the failures for the Result,
 * macro and coroutine helpers, so the expected texts show which layers added context on the way
 * up. The last test instead runs a coroutine on an io_context and its work on a separate pool,
 * then compares thread ids.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/run_blocking.h"
#include "tests/fixtures/test_runtime.h"

namespace {

base::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return base::Error("not a digit");
  return c - '0';
}

TEST(ErrorTest, ChainShowsOutermostFirst) {
  auto e = base::Error("connection reset").context("Failed to read message length");
  EXPECT_EQ(e.message(), "Failed to read message length");
  EXPECT_EQ(e.chain(), "Failed to read message length: connection reset");
  auto outer = e.context("Agent session ended");
  EXPECT_EQ(outer.chain(), "Agent session ended: Failed to read message length: connection reset");
  EXPECT_EQ(e.chain(), "Failed to read message length: connection reset");  // copy untouched
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x').context("Failed to parse");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "Failed to parse: not a digit");
  // Context on a successful result changes nothing, so the 3 comes through.
  EXPECT_EQ(std::move(parse_digit('3')).context("unused").value(), 3);

  base::Status s = base::Error("boom");
  EXPECT_FALSE(s);
  EXPECT_EQ(std::move(s).context("outer").error().message(), "outer");
  EXPECT_TRUE(base::Status{});
}

TEST(ErrorTest, CodeAndHttpStatusSurviveContext) {
  base::Error e = base::Error(base::Code::NotFound, "no such row").with_http_status(404);
  base::Error outer = std::move(e).context("Failed to load").context("Request failed");
  EXPECT_EQ(outer.code(), base::Code::NotFound);
  EXPECT_EQ(outer.http_status(), 404);
  EXPECT_EQ(outer.chain(), "Request failed: Failed to load: no such row");
  EXPECT_EQ(base::Error("plain").code(), base::Code::Unknown);
  EXPECT_EQ(base::Error("plain").http_status(), 0);
}

base::Status check_digit(char c) {
  // TRY drops the parsed value and returns early only on an error, which turns a Result into a
  // plain Status.
  TRY(parse_digit(c));
  return {};
}

base::Result<int> sum_digits(char a, char b) {
  ASSIGN_OR_RETURN(int x, parse_digit(a));
  // Context is attached to the second digit alone: ('2', 'y') yields "second: not a digit", while
  // ('x', '3') leaves at the line above with the bare text.
  ASSIGN_OR_RETURN(const int y, std::move(parse_digit(b)).context("second"));
  return x + y;
}

boost::asio::awaitable<base::Result<int>> co_sum(char a, char b) {
  CO_TRY(check_digit(a));
  // Passing c as a parameter copies it into the coroutine's frame, so it stays valid across a
  // suspension.
  CO_ASSIGN_OR_RETURN(int x, co_await [](char c) -> boost::asio::awaitable<base::Result<int>> {
    co_return parse_digit(c);
  }(b));
  // a is checked but not added: ('1', '4') gives 4 + 10 = 14.
  co_return x + 10;
}

TEST(ErrorTest, PropagationMacrosInFunctionsAndCoroutines) {
  EXPECT_TRUE(check_digit('1'));
  EXPECT_EQ(check_digit('z').error().message(), "not a digit");
  EXPECT_EQ(*sum_digits('2', '3'), 5);
  EXPECT_EQ(sum_digits('x', '3').error().chain(), "not a digit");
  EXPECT_EQ(sum_digits('2', 'y').error().chain(), "second: not a digit");

  test_support::TestRuntime rt(1, 1);
  EXPECT_EQ(*rt.run(co_sum('1', '4')), 14);
  EXPECT_EQ(rt.run(co_sum('q', '4')).error().message(), "not a digit");
  EXPECT_EQ(rt.run(co_sum('1', 'q')).error().message(), "not a digit");
}

boost::asio::awaitable<std::string> blocking_caller(boost::asio::any_io_executor pool,
                                                    std::thread::id* ran_on) {
  auto record = [ran_on] {
    *ran_on = std::this_thread::get_id();
    return std::string("done");
  };
  std::string r = co_await base::run_blocking(pool, std::move(record));
  bool threw = false;
  try {
    // The exception is thrown on a pool thread and has to come out of this co_await for the catch
    // to see it.
    co_await base::run_blocking(pool, []() -> void { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  co_return threw ? r : std::string("no exception");
}

TEST(RunBlockingTest, RunsOnThePoolAndRethrows) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  std::thread::id ran_on;
  auto f = boost::asio::co_spawn(io, blocking_caller(pool.get_executor(), &ran_on),
                                 boost::asio::use_future);
  // This thread runs the coroutine itself, so the id recorded by the blocking call must differ
  // from its own.
  io.run();
  EXPECT_EQ(f.get(), "done");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  pool.join();
}

}  // namespace
