// The .env loader: one table of files and the environment each leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/env.h"
#include "support/harness.h"

namespace {

using floe::getEnv;
using floe::loadEnvFile;
using floe::testing::TempDir;
using floe::testing::writeFile;

// Loads small files with loadEnvFile and looks at the process environment they leave. Each table
// case applies its presets, writes its own file, loads it and then compares the named variables.
// The cases share one environment that is not cleared in between, so each has to use variable
// names of its own. Further tests cover a very long file, unreadable paths and getEnv.
struct Preset {
  const char* name;
  const char* value;  // nullptr: unset
};

// Unset and empty are different outcomes here: nullopt against an empty string.
struct Expect {
  const char* name;
  std::optional<std::string> value;  // nullopt: must stay unset
};

struct Case {
  const char* what;
  std::string file;
  std::vector<Preset> before;
  std::vector<Expect> after;
};

// Reads through std::getenv because getEnv returns "" for an unset variable too, which would hide
// the difference the table checks. The value is copied, since a later change to the environment
// may invalidate the pointer.
std::optional<std::string> lookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

TEST(EnvFile, Table) {
  std::string longValue(65535 - 8, 'x');  // "ENV_LA1=" + value = 65,535 bytes
  // Eight bytes of name and equals sign plus 65,528 letters make 65,536, one byte more than the
  // longest line that is read.
  std::string tooLong(65536 - 8, 'y');
  // The quote rows follow one rule: a value that starts with a quote and has at least two bytes
  // loses its first and last byte, whatever the last one is. So "xyz without a closing quote
  // becomes xy, and "a becomes empty, while a single quote character is too short and stays.
  const std::vector<Case> cases = {
      {"quoted value with blanks around the equals sign", "ENV_P1 = \"9090\"\n", {}, {{"ENV_P1", "9090"}}},
      {"comment after the value belongs to it", "ENV_P2=9090 # the port\n", {}, {{"ENV_P2", "9090 # the port"}}},
      {"single quotes", "ENV_Q1='a b'\n", {}, {{"ENV_Q1", "a b"}}},
      {"unclosed quote loses the last byte", "ENV_Q2=\"xyz\n", {}, {{"ENV_Q2", "xy"}}},
      {"quote and one letter", "ENV_Q3=\"a\n", {}, {{"ENV_Q3", ""}}},
      {"a lone quote stays", "ENV_Q4=\"\n", {}, {{"ENV_Q4", "\""}}},
      {"inner quotes kept, no escapes", "ENV_Q5=a\"b\\n'\n", {}, {{"ENV_Q5", "a\"b\\n'"}}},
      {"split at the first equals sign", "ENV_E1=a=b==c\n", {}, {{"ENV_E1", "a=b==c"}}},
      {"CR-LF lines", "ENV_C1=one\r\nENV_C2=two\r\n", {}, {{"ENV_C1", "one"}, {"ENV_C2", "two"}}},
      {"last line without a line feed", "ENV_L1=a\nENV_L2=b", {}, {{"ENV_L1", "a"}, {"ENV_L2", "b"}}},
      {"comments, blank lines, lines without equals", "# ENV_X1=no\n\n   \nENV_X2\n  # ENV_X3=no\nENV_X4=yes\n",
       {}, {{"ENV_X1", std::nullopt}, {"ENV_X2", std::nullopt}, {"ENV_X3", std::nullopt}, {"ENV_X4", "yes"}}},
      {"a line beginning with equals is ignored", "=ENV_K1\n = v\nENV_K2=ok\n", {}, {{"ENV_K2", "ok"}}},
      {"export becomes part of the key", "export ENV_EX1=v\n", {}, {{"ENV_EX1", std::nullopt}, {"export ENV_EX1", "v"}}},
      {"unicode white space is trimmed", "\xe3\x80\x80" "ENV_U1\xc2\xa0=\xe2\x80\x83" "v w\xc2\x85\n", {}, {{"ENV_U1", "v w"}}},
      {"real environment wins", "ENV_R1=9090\n", {{"ENV_R1", "7000"}}, {{"ENV_R1", "7000"}}},
      {"empty real value is replaced", "ENV_R2=9090\n", {{"ENV_R2", ""}}, {{"ENV_R2", "9090"}}},
      {"first non-empty line wins", "ENV_D1=4\nENV_D1=5\n", {}, {{"ENV_D1", "4"}}},
      {"empty value, then a later line sets it", "ENV_D2=\nENV_D2=5\n", {}, {{"ENV_D2", "5"}}},
      {"empty value sets the empty string", "ENV_D3=\n", {}, {{"ENV_D3", ""}}},
      {"quotes around nothing give the empty string", "ENV_D4=\"\"\n", {}, {{"ENV_D4", ""}}},
      {"a line of 65,535 bytes is read", "ENV_LA1=" + longValue + "\nENV_LA2=after\n", {},
       {{"ENV_LA1", longValue}, {"ENV_LA2", "after"}}},
      {"a longer line stops reading", "ENV_LB1=before\nENV_LB2=" + tooLong + "\nENV_LB3=after\n", {},
       {{"ENV_LB1", "before"}, {"ENV_LB2", std::nullopt}, {"ENV_LB3", std::nullopt}}},
      {"the carriage return counts towards the limit", "ENV_LD1=" + longValue + "\r\nENV_LD2=after\n", {},
       {{"ENV_LD1", std::nullopt}, {"ENV_LD2", std::nullopt}}},
      {"a longer last line without line feed also stops", "ENV_LC1=before\nENV_LC2=" + tooLong, {},
       {{"ENV_LC1", "before"}, {"ENV_LC2", std::nullopt}}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Presets must be in place before the load, because the result depends on what the environment
    // already holds.
    for (const Preset& p : c.before) {
      if (p.value) {
        ::setenv(p.name, p.value, 1);
      } else {
        ::unsetenv(p.name);
      }
    }
    std::string path = dir.file("env" + std::to_string(n++));
    writeFile(path, c.file);
    // A line takes effect when its variable is unset or empty at that moment. This one rule covers
    // both the real environment and earlier lines: ENV_D1 keeps 4, while ENV_D2, first set empty,
    // takes the later 5.
    loadEnvFile(path);
    for (const Expect& e : c.after) {
      EXPECT_EQ(lookup(e.name), e.value) << e.name;
    }
  }
}

// A long file: every line applied, the real environment still winning, and
// variables set afterwards by the usual calls still seen.
TEST(EnvFile, LongFile) {
  TempDir dir;
  std::string text;
  // If each line scanned all variables set so far, this many new names would need about 20 billion
  // comparisons.
  const int kLines = 200000;
  for (int i = 0; i < kLines; ++i) text += "ENV_BIG_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  // Both lines must lose: ENV_BIG_0 already has v0 from the first line, and ENV_BIG_REAL is set
  // before the load.
  text += "ENV_BIG_0=again\nENV_BIG_REAL=file\n";
  ::setenv("ENV_BIG_REAL", "real", 1);
  writeFile(dir.file("big"), text);
  loadEnvFile(dir.file("big"));
  EXPECT_EQ(lookup("ENV_BIG_0"), "v0");
  EXPECT_EQ(lookup("ENV_BIG_199999"), "v199999");
  EXPECT_EQ(lookup("ENV_BIG_REAL"), "real");
  ::setenv("ENV_BIG_AFTER", "x", 1);
  ::unsetenv("ENV_BIG_1");
  EXPECT_EQ(lookup("ENV_BIG_AFTER"), "x");
  // Removing one loaded variable must hide it and leave its neighbour ENV_BIG_2 readable.
  EXPECT_EQ(lookup("ENV_BIG_1"), std::nullopt);
  EXPECT_EQ(lookup("ENV_BIG_2"), "v2");
}

TEST(EnvFile, MissingOrUnreadableFileChangesNothing) {
  TempDir dir;
  // The loader returns nothing to check; what counts is that it comes back and sets nothing.
  loadEnvFile(dir.file("no-such-file"));
  loadEnvFile(dir.path());  // a folder: opens, then fails to read
  EXPECT_EQ(lookup("ENV_MISSING_1"), std::nullopt);
}

TEST(EnvFile, GetEnv) {
  ::setenv("ENV_G1", "v", 1);
  ::unsetenv("ENV_G2");
  EXPECT_EQ(getEnv("ENV_G1"), "v");
  // Unset reads as the empty string, so callers of getEnv cannot tell the two apart.
  EXPECT_EQ(getEnv("ENV_G2"), "");
}

}  // namespace
