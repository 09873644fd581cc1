// Quoting as a "%q" verb prints, Unicode trimming and the small text helpers.
#include <gtest/gtest.h>

#include "common/strings.h"

namespace {

using floe::quote;

TEST(Quote, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},                 // truncated sequence: each byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"\xf0\x9f\xa9\xb5", "\"\xf0\x9f\xa9\xb5\""},  // assigned in Unicode 15
      {"\xf0\x9f\xaf\xbf", R"("\U0001fbff")"},          // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},               // format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.out;
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x80\xe2\x80\x8a\xe3\x80\x80", "x"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xafx\xe2\x81\x9f\xe1\x9a\x80", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is no white space
      {"\xa0x\xa0", "\xa0x\xa0"},          // a stray byte is not a no-break space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(floe::trimSpace(c.in)), c.out) << quote(c.in);
  }
}

TEST(Strings, StrfGrowsPastItsBuffer) {
  EXPECT_EQ(floe::strf("%s=%d", "a", 5), "a=5");
  std::string big(1000, 'z');
  EXPECT_EQ(floe::strf("<%s>", big.c_str()), "<" + big + ">");
}

TEST(Strings, CaseHelpers) {
  EXPECT_TRUE(floe::equalFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(floe::equalFold("abc", "abd"));
  EXPECT_FALSE(floe::equalFold("abc", "ab"));
  EXPECT_FALSE(floe::equalFold("\xc3\xa9", "\xc3\x89"));  // ASCII only
  EXPECT_EQ(floe::toLower("DateTime \xc3\x89"), "datetime \xc3\x89");
}

TEST(Strings, ToValidUtf8) {
  EXPECT_EQ(floe::toValidUtf8("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(floe::toValidUtf8("\xe2\x82\xac"), "\xe2\x82\xac");
}

}  // namespace
