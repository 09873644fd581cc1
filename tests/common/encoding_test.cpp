// The shared encodings: hexadecimal, percent-encoding, character references,
// decimal integers and UTF-8 well-formedness.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/strings.h"

namespace {

using namespace floe;

// Checks the shared encoders and parsers, mostly through tables of input and expected result. The
// encoders are compared as exact text, including the case of hex digits: lower for hexEncode,
// upper for percentEncode. The integer parsers report failure as nullopt, and parseInt64 also
// tells a number that is too large from one that is malformed.
TEST(Hex, EncodeAndDigitValues) {
  EXPECT_EQ(hexEncode(""), "");
  // The explicit length 5 is needed: built from the bare literal, the string would end at its
  // first byte, which is zero.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
  std::string out = "x";
  // The number is padded to the given width and appended: 0x1F600 has five digits, so width 8
  // gives "0001f600" after the "x" already there.
  appendHex(out, 0x1F600, 8);
  appendHex(out, 0xA, 2);
  EXPECT_EQ(out, "x0001f6000a");
  // '/' comes just before '0', and 'g' and 'G' just after the last hex letters, so an off-by-one
  // range check would show here.
  const std::vector<std::pair<char, int>> digits = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                                    {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {' ', -1}};
  for (const auto& [c, v] : digits) EXPECT_EQ(hexValue(c), v) << c;
}

TEST(PercentEncode, Table) {
  struct Case {
    // Bytes in keep pass through in addition to letters, digits and "-_.~".
    std::string in, keep;
    // When set, a space becomes "+" instead of "%20"; "a b+c" then gives "a+b%2Bc", so the two
    // stay distinct.
    bool plus;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"AZaz09-_.~", "", false, "AZaz09-_.~"},
      {"a b/c", "", false, "a%20b%2Fc"},
      {"a b/c", "/", false, "a%20b/c"},
      {"a b+c", "", true, "a+b%2Bc"},
      {"/a b/\xc3\xbc?#%", "$&+,/:;=@", false, "/a%20b/%C3%BC%3F%23%25"},
      {"$&+,:;=@", "$&+,/:;=@", false, "$&+,:;=@"},
      {std::string("\x00\x7f\xff", 3), "", false, "%00%7F%FF"},
      {"", "", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, c.keep, c.plus), c.out) << c.in;
}

TEST(EscapeMarkup, HtmlAndXmlQuotes) {
  const std::string hostile = "<a href=\"x\">'&'</a> \xc3\xa9";
  EXPECT_EQ(escapeMarkup(hostile, MarkupQuotes::kHTML), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt; \xc3\xa9");
  // The XML form names the double quote and leaves the apostrophe alone, where the HTML form uses
  // numeric references for both.
  EXPECT_EQ(escapeMarkup(hostile, MarkupQuotes::kXML), "&lt;a href=&quot;x&quot;&gt;'&amp;'&lt;/a&gt; \xc3\xa9");
  // An existing reference is not recognised: its "&" is escaped again, so text must be escaped
  // just once.
  EXPECT_EQ(escapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(escapeHTML(""), "");
}

TEST(ParseInt, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    std::optional<int64_t> signedValue;
    bool outOfRange;
    // parseDigits takes no sign, so "+7" and "-7" fail here although parseInt64 reads them.
    std::optional<int64_t> digitsValue;
  };
  const std::vector<Case> cases = {
      {"0", 0, false, 0},
      {"0042", 42, false, 42},
      {"+7", 7, false, std::nullopt},
      {"-7", -7, false, std::nullopt},
      {"9223372036854775807", kMax, false, kMax},
      {"9223372036854775808", std::nullopt, true, std::nullopt},
      {"-9223372036854775808", kMin, false, std::nullopt},
      {"-9223372036854775809", std::nullopt, true, std::nullopt},
      {"99999999999999999999999", std::nullopt, true, std::nullopt},
      {"99999999999999999999x", std::nullopt, false, std::nullopt},  // a stray byte is syntax, not range
      {"", std::nullopt, false, std::nullopt},
      {"-", std::nullopt, false, std::nullopt},
      {" 1", std::nullopt, false, std::nullopt},
      {"1 ", std::nullopt, false, std::nullopt},
      {"1e3", std::nullopt, false, std::nullopt},
      {"0x10", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so parseInt64 must write it on every call,
    // success included: for "0" it begins true and has to end false.
    bool range = !c.outOfRange;
    EXPECT_EQ(parseInt64(c.in, &range), c.signedValue) << c.in;
    EXPECT_EQ(range, c.outOfRange) << c.in;
    EXPECT_EQ(parseDigits(c.in), c.digitsValue) << c.in;
  }
}

TEST(ParseUint64, WholeUnsignedRange) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Wrapping modulo 2^64 would turn the two oversized rows into 0 and 7766279631452241919; both
  // must give nullopt instead.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"0042", 42},
      {"9223372036854775808", uint64_t{1} << 63},  // past int64: guids use the top bit
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseUint64(in), want) << in;
}

TEST(ValidUtf8, RefusesOverlongSurrogateAndTruncatedForms) {
  struct Case {
    std::string in;
    bool valid;
  };
  // The valid and invalid rows meet at the limits: F4 8F BF BF is U+10FFFF, while F4 90 80 80
  // would be U+110000. The three-byte overlong form E0 80 AF carries just 0x2F, which fits in one
  // byte. ED A0 80 would be U+D800, the first surrogate.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},               // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},              // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},          // overlong, four bytes
      {"\xed\xa0\x80", false},              // surrogate
      {"\xf4\x90\x80\x80", false},          // past U+10FFFF
      {"\xe2\x82", false},                  // truncated
      {std::string("a\x80") + "b", false},  // stray continuation byte
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.valid) << quote(c.in);
}

}  // namespace
