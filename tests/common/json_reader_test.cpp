// Reading request bodies: one value, keys without regard to letter case,
// strict JSON types.
#include <gtest/gtest.h>

#include <optional>

#include "common/json.h"
#include "common/strings.h"

namespace {

namespace json = floe::json;

// Decodes JSON bodies into this record and compares the fields. decodeRecord hands json::decode a
// list of keys with pointers to the fields; the pointer's type decides which JSON type is
// accepted, and the nested object goes through a callback. The table starts each case from a fresh
// record. Later tests start from a filled one, look at what is stored despite an error, and check
// the error texts and the depth limit of json::parse.
struct Record {
  std::string name;
  int64_t size = 0;
  bool flag = false;
  double ratio = 0;
  // Separates a policy object that was present from one that was missing or null; keep alone
  // cannot, since 0 is also its default.
  bool hasPolicy = false;
  int64_t keep = 0;

  // Compares all fields, so a test can show in one step that a record was left as it was.
  bool operator==(const Record&) const = default;
};

// Writes straight into r and resets nothing first: keys absent from the body leave their fields
// alone, and a failed call may already have changed some.
floe::Status decodeRecord(std::string_view body, Record* r) {
  return json::decode(body, {
                                {"name", &r->name},
                                {"size_bytes", &r->size},
                                {"flag", &r->flag},
                                {"ratio", &r->ratio},
                                {"policy", json::Nested([r](const nlohmann::json& v) {
                                   // Null does not reach this callback: the table expects false
                                   // for "policy":null.
                                   r->hasPolicy = true;
                                   // The inner status is passed out, so a bad member such as
                                   // "keep":"3" fails the whole body.
                                   return json::decodeObject(v, {{"keep", &r->keep}});
                                 })},
                            });
}

// The defaults match those of Record, so a row spells out arguments just up to the last field it
// cares about.
Record rec(std::string name, int64_t size = 0, bool flag = false, double ratio = 0, bool policy = false,
           int64_t keep = 0) {
  return Record{std::move(name), size, flag, ratio, policy, keep};
}

TEST(JsonReader, Table) {
  struct Case {
    std::string body;
    std::optional<Record> want;  // nullopt: a decoding error
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","size_bytes":5,"flag":true,"ratio":0.5})", rec("a", 5, true, 0.5)},
      {R"({})", rec("")},
      {"null", rec("")},
      {" \t\r\n{\"name\":\"ws\"}", rec("ws")},
      // anything after the first value is ignored
      {R"({"name":"a"}garbage)", rec("a")},
      {R"({"name":"a"} {"name":"b"})", rec("a")},
      {"null trailing", rec("")},
      // letter case, unknown keys, duplicates, null
      {R"({"NAME":"a","Size_Bytes":7,"FLAG":true})", rec("a", 7, true)},
      {R"({"name":"a","other":[1,{"x":2}],"more":null})", rec("a")},
      {R"({"name":"a","name":"b"})", rec("b")},
      {R"({"name":"a","Name":"b"})", rec("b")},
      {R"({"Name":"a","name":"b"})", rec("b")},
      {R"({"name":"a","NAME":null})", rec("a")},
      {R"({"name":null,"size_bytes":null,"flag":null,"ratio":null,"policy":null})", rec("")},
      {"{\"policy\":{\"\xe2\x84\xaa" "EEP\":3}}", rec("", 0, false, 0, true, 3)},  // Kelvin sign folds to k
      {"{\"name\":\"x\",\"\xc5\xbf" "ize_bytes\":9}", rec("x", 9)},  // long s folds to s
      // strings: escapes, invalid UTF-8 and unpaired surrogates become U+FFFD
      {R"({"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", rec("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
      {"{\"name\":\"a\xff\xfe" "b\"}", rec("a\xef\xbf\xbd\xef\xbf\xbd" "b")},
      {R"({"name":"\ud800x"})", rec("\xef\xbf\xbdx")},
      {R"({"name":"\udc00\ud800\u0041"})", rec("\xef\xbf\xbd\xef\xbf\xbd" "A")},
      {R"({"name":"\u0000"})", rec(std::string("\0", 1))},
      // integers must be whole literals in range
      {R"({"size_bytes":-9223372036854775808})", rec("", INT64_MIN)},
      {R"({"size_bytes":9223372036854775807})", rec("", INT64_MAX)},
      {R"({"size_bytes":-0})", rec("")},
      {R"({"size_bytes":9223372036854775808})", std::nullopt},
      {R"({"size_bytes":1.0})", std::nullopt},
      {R"({"size_bytes":1e3})", std::nullopt},
      {R"({"size_bytes":"5"})", std::nullopt},
      {R"({"size_bytes":true})", std::nullopt},
      // doubles take any number; out of range is an error
      {R"({"ratio":3})", rec("", 0, false, 3)},
      {R"({"ratio":-1.5e-3})", rec("", 0, false, -1.5e-3)},
      {R"({"ratio":1e400})", std::nullopt},
      {R"({"ratio":"1"})", std::nullopt},
      // wrong JSON types
      {R"({"name":5})", std::nullopt},
      {R"({"name":["a"]})", std::nullopt},
      {R"({"flag":1})", std::nullopt},
      {R"({"flag":"true"})", std::nullopt},
      {R"({"policy":[]})", std::nullopt},
      {R"({"policy":{"keep":"3"}})", std::nullopt},
      {R"(["name"])", std::nullopt},
      {R"("name")", std::nullopt},
      {"5", std::nullopt},
      {"true", std::nullopt},
      // malformed
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{", std::nullopt},
      {R"({"name":"a")", std::nullopt},
      {R"({"name":"a",})", std::nullopt},
      {R"({name:"a"})", std::nullopt},
      {R"({"name":'a'})", std::nullopt},
      {R"({"size_bytes":01})", std::nullopt},
      {"{\"name\":\"a\nb\"}", std::nullopt},  // raw control character in a string
      {R"({"name":"\x"})", std::nullopt},
      {"{\"name\":\"a\"/* c */}", std::nullopt},
      {"{\"name\":\xff}", std::nullopt},
      {"Invalid request\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(floe::quote(c.body));
    // A new record per case, because decoding keeps old values for missing keys and one case would
    // leak into the next.
    Record r;
    floe::Status s = decodeRecord(c.body, &r);
    if (!c.want) {
      EXPECT_FALSE(s.ok());
      // Skips the comparisons below, which read the expected record that an error case does not
      // have.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(r.name, c.want->name);
    EXPECT_EQ(r.size, c.want->size);
    EXPECT_EQ(r.flag, c.want->flag);
    EXPECT_EQ(r.ratio, c.want->ratio);
    EXPECT_EQ(r.hasPolicy, c.want->hasPolicy);
    EXPECT_EQ(r.keep, c.want->keep);
  }
}

TEST(JsonReader, MissingAndNullKeepTheFieldsAsTheyWere) {
  // Every value given here differs from its default, so a decoder that cleared fields first would
  // be noticed.
  Record r = rec("kept", 3, true, 1.5);
  ASSERT_TRUE(decodeRecord(R"({"name":null,"other":1})", &r).ok());
  EXPECT_EQ(r, rec("kept", 3, true, 1.5));
}

TEST(JsonReader, LaterFieldsAreFilledAfterATypeError) {
  Record r;
  // The type error comes first in the body, yet name is still filled. A caller must therefore
  // check the status and not take a filled field as a sign of success.
  floe::Status s = decodeRecord(R"({"size_bytes":"x","name":"after"})", &r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(r.name, "after");
}

TEST(JsonReader, ErrorTexts) {
  struct Case {
    std::string body, message;
  };
  // "EOF" means that no value had begun, even after blanks; "unexpected EOF" means that the input
  // ended inside one. For a wrong first character the blanks before it are skipped, so "  <html>"
  // reports '<'.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"name":"a)", "unexpected EOF"},
      {"Invalid request\n", "invalid character 'I' looking for beginning of value"},
      {"  <html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JsonReader, NestingLimit) {
  std::string deep(20000, '[');
  // The brackets balance, so depth is the sole reason for refusal. The limit lies somewhere from
  // 500 levels, which must pass, to below 20,000.
  EXPECT_FALSE(json::parse(deep + std::string(20000, ']')).ok());
  std::string ok(500, '[');
  EXPECT_TRUE(json::parse(ok + std::string(500, ']')).ok());
}

}  // namespace
