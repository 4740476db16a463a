#include "base/paths.h"
#include "base/text.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string SYSTEM = "/Library/Application Support/Corvantis/Quenlow";

TEST(PathsTest, SystemAndUserFolders) {
  ::setenv("HOME", "/home/alice", 1);
  EXPECT_EQ(paths::base_dir(false), SYSTEM);
  EXPECT_EQ(paths::base_dir(true), "/home/alice" + SYSTEM);
  EXPECT_EQ(paths::assets_dir(), SYSTEM + "/Assets");
  EXPECT_EQ(paths::service_dump_file_path(), SYSTEM + "/Dumps/Quenlowd.dmp");
  EXPECT_EQ(paths::ui_dump_file_path(), "/home/alice" + SYSTEM + "/Dumps/QuenlowView.dmp");
  EXPECT_EQ(paths::dump_file_path(false, "Other"), SYSTEM + "/Dumps/Other.dmp");
}

TEST(PathsTest, UserFolderWithoutUsableHome) {
  ::unsetenv("HOME");
  EXPECT_EQ(paths::base_dir(true), "/Users/Shared" + SYSTEM);
  EXPECT_EQ(paths::base_dir(false), SYSTEM);  // HOME plays no part here

  ::setenv("HOME", "/home/\xff\xfe", 1);  // not UTF-8
  EXPECT_EQ(paths::base_dir(true), "/Users/Shared" + SYSTEM);
  EXPECT_EQ(paths::ui_dump_file_path(), "/Users/Shared" + SYSTEM + "/Dumps/QuenlowView.dmp");

  ::setenv("HOME", "/home/z\xc3\xbc", 1);  // valid UTF-8 is kept
  EXPECT_EQ(paths::base_dir(true), "/home/z\xc3\xbc" + SYSTEM);
}

TEST(PathsTest, AssetFilePathKeepsOnlyTheLastComponent) {
  const std::string assets = SYSTEM + "/Assets/";
  struct Case {
    std::string reference;
    std::string expected;
  };
  const Case cases[] = {
      {"logo.png", assets + "logo.png"},
      {"images/logo.png", assets + "logo.png"},
      {"/etc/../logo.png", assets + "logo.png"},
      {"../../logo.png", assets + "logo.png"},
      {"https//portal/x/logo.png", assets + "logo.png"},
      {"images/brand/", assets + "brand"},
      {"images/brand/.", assets + "brand"},
      {"./logo.png", assets + "logo.png"},
      {"a//b///", assets + "b"},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"./", ""},
      {"..", ""},
      {"images/..", ""},
      {"images/../", ""},
      {"https://portal.example/logo.png", assets + "logo.png"},  // the ':' is in a folder part
      {"C:logo.png", ""},
      {"images/a:b.png", ""},
      {"logo\xff.png", assets + "logo\xEF\xBF\xBD.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths::asset_file_path(c.reference), c.expected) << "reference: " << c.reference;
  }
}

TEST(PathsTest, Utf8Lossy) {
  EXPECT_EQ(text::utf8_lossy("plain"), "plain");
  EXPECT_EQ(text::utf8_lossy("z\xc3\xbc"), "z\xc3\xbc");
  EXPECT_EQ(text::utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  // A truncated sequence is one replacement; a stray continuation byte is one each.
  EXPECT_EQ(text::utf8_lossy("a\xf0\x9f\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid.
  EXPECT_EQ(text::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_lossy("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Values from other processes go into log records with their control characters written out,
// so none can start a line of its own; everything else, backslashes and UTF-8 included, stays.
TEST(PathsTest, EscapeControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"inc-1", "inc-1"},
      {"DOMAIN\\jdoe", "DOMAIN\\jdoe"},
      {"z\xc3\xbc \xe2\x80\x94", "z\xc3\xbc \xe2\x80\x94"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\tx", "\\tx"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\x7f\x1f", "\\x7f\\x1f"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape_control(c.in), c.out) << c.out;
}

}  // namespace
