#include "base/error.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(std::move(parse_digit('3')).context("unused").value(), 3);

  base::Status s = base::Error("boom");
  EXPECT_FALSE(s);
  EXPECT_EQ(std::move(s).context("outer").error().message(), "outer");
  EXPECT_TRUE(base::Status{});
}

}  // namespace
