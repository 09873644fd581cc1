// Writing replies: field order, sorted maps, HTML-safe strings, Go's number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

namespace {

namespace json = floe::json;
using json::Value;

// Builds json::Value trees and compares the text written for them byte by byte. encodeCompact
// gives the bare text and encode ends it with a line feed. For a number JSON cannot hold, encode
// returns an empty string while tryEncode returns the reason. The last test sends the output back
// through json::parse.
TEST(JsonWriter, Strings) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x0b\x1f", 6), R"("\u0000\u0001\b\f\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\xff" "b\xe2\x82", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encodeCompact(Value(c.in)), c.out) << c.out;
  }
}

TEST(JsonWriter, Floats) {
  struct Case {
    double in;
    const char* out;
  };
  // The rows fix where the notation changes: 1e20 is written out and 1e21 gets an exponent;
  // 0.000001 is written out and 1e-7 gets one. Negative exponents have no padding zero, so 1e-7
  // and not 1e-07.
  const std::vector<Case> cases = {
      {2, "2"},
      {0.5, "0.5"},
      {100.0 / 3, "33.333333333333336"},
      {33.33333333333333, "33.33333333333333"},
      {9.313225746154785e-10, "9.313225746154785e-10"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      // Shortest round-trip digits padded with zeros, not the binary value's exact digits.
      {307445734561825816576.0, "307445734561825800000"},
      {-1.2345678901234567e20, "-123456789012345670000"},
      {123456789012.25, "123456789012.25"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.25, "-1.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::formatFloat(c.in), c.out);
    EXPECT_EQ(json::encodeCompact(Value(c.in)), c.out);
  }
}

TEST(JsonWriter, NonFiniteNumbersCannotBeEncoded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The NaN sits in an array inside the record, so the failure has to travel up from a nested
  // value.
  Value v = Value::record({{"a", 1}, {"pct", Value::Array{Value(nan)}}});
  // No partial text such as {"a":1 may come out. Empty output can only mean failure, as a
  // successful result ends with at least a line feed.
  EXPECT_EQ(json::encode(v), "");
  auto r = json::tryEncode(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(json::tryEncode(Value(-inf)).error().message(), "json: unsupported value: -Inf");
  EXPECT_EQ(json::tryEncode(Value(inf)).error().message(), "json: unsupported value: +Inf");
}

TEST(JsonWriter, Shapes) {
  // A record keeps the order given here, while a map is sorted by bytes: "B" before "a", and "é"
  // last because its first byte is 0xc3. An empty Value::list becomes null but an empty
  // Value::Array becomes [], so the choice matters to whoever reads the reply. The smallest int64
  // is computed because its digits without the sign do not fit the type.
  Value record = Value::record({
      {"zeta", 1},
      {"alpha", true},
      {"list", Value::list({})},
      {"rows", Value::list({Value(1), Value("x"), Value()})},
      {"empty", Value::Array{}},
      {"obj", Value::Object{}},
      {"map", Value::map({{"b", 2}, {"a", "<"}, {"B", false}, {"\xc3\xa9", 0}})},
      {"big", Value(int64_t{-9223372036854775807LL - 1})},
  });
  EXPECT_EQ(json::encode(record),
            R"({"zeta":1,"alpha":true,"list":null,"rows":[1,"x",null],"empty":[],"obj":{},)"
            R"("map":{"B":false,"a":"\u003c","b":2,"é":0},"big":-9223372036854775808})"
            "\n");
  // Map keys are escaped like string values.
  EXPECT_EQ(json::encodeCompact(Value::map({{"k<", 1}})), R"({"k\u003c":1})");
}

TEST(JsonWriter, ReadsBackWhatItWrites) {
  Value v = Value::record({{"s", "a\xe2\x80\xa8<>&\"\\\n"}, {"d", 0.1}, {"i", 42}});
  auto parsed = json::parse(json::encode(v));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["s"], "a\xe2\x80\xa8<>&\"\\\n");
  // Exact comparison is right here: the shortest digits written for a double read back as the same
  // double.
  EXPECT_EQ((*parsed)["d"].get<double>(), 0.1);
  EXPECT_EQ((*parsed)["i"].get<int64_t>(), 42);
}

}  // namespace
