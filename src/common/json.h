// JSON reading and writing with the system's rules.
//
// Reading: one JSON value is read and anything after it ignored; object keys
// match field names without regard to letter case; unknown keys are ignored;
// missing keys and null leave the field as it is (its zero value); a value of
// the wrong JSON type is an error; integers must be whole and in range.
//
// Writing: records keep their declared field order, maps are sorted by key,
// <, > and & (and U+2028, U+2029) are escaped as \u003c..., invalid UTF-8
// becomes U+FFFD, doubles use the shortest text that reads back the same, and
// encode() ends the text with one line feed.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace floe::json {

// ---- reading ----

// Largest request body that is decoded; a larger one is a decoding error.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Parses the first JSON value of `text`; whatever follows it is ignored.
Result<nlohmann::json> parse(std::string_view text);

struct Field;
using Nested = std::function<Status(const nlohmann::json&)>;
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*, double*, Nested> target;
};

// Decodes `value` (which must be an object, or null) into the given fields.
// Null, for the whole value or a field, leaves the fields as they are; a
// Nested field is called only with a non-null value. After a field of the
// wrong type the others are still filled and the first error is returned.
// The HTTP layer reads at most kMaxBodyBytes of a body; a longer body fails
// there, before it reaches the decoder.
Status decodeObject(const nlohmann::json& value, std::initializer_list<Field> fields);
// parse() followed by decodeObject().
Status decode(std::string_view text, std::initializer_list<Field> fields);

// ---- writing ----

class Value {
 public:
  using Array = std::vector<Value>;
  // Insertion order is output order: records list their fields in declared order.
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // A record: fields in the order given.
  static Value record(Object fields) { return Value(std::move(fields)); }
  // A map: keys sorted.
  static Value map(std::map<std::string, Value> entries);
  // A list; `null` when it has no rows.
  static Value list(Array rows) { return rows.empty() ? Value() : Value(std::move(rows)); }

  const auto& variant() const { return v_; }

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v_;
};

// The text of the value followed by one line feed. A value that cannot be
// encoded (a NaN or infinite double anywhere in it) gives "" as a whole, as
// nothing of a failed encoding is written.
std::string encode(const Value& v);
// Without the line feed (for embedding); "" when it cannot be encoded.
std::string encodeCompact(const Value& v);
// The same, reporting why a value cannot be encoded ("json: unsupported value: NaN").
Result<std::string> tryEncode(const Value& v);
Result<std::string> tryEncodeCompact(const Value& v);
// The shortest decimal text that reads back as the same double ("2", "0.5",
// "9.313225746154785e-10"): fixed notation for 1e-6 <= |d| < 1e21, else
// exponent form ("1e-7", "1e+21"). NaN and infinities give "NaN", "+Inf", "-Inf"
// (which encode() refuses).
std::string formatFloat(double d);

}  // namespace floe::json
