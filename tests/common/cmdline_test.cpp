// The option table shared by both programs: what is accepted, what is refused.
#include "common/cmdline.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace floe {
namespace {

// Runs argument lists through parseArgs with one fixed option table, then checks the reasons given
// for unusable config files. This helper puts a program name in front, so the cases list just the
// arguments after it.
ParsedArgs parse(std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  return parseArgs(static_cast<int>(args.size()), args.data(), {{"--config", true}, {"--version"}, {"-h"}});
}

TEST(CommandLineOptions, AcceptedAndRefused) {
  struct Case {
    std::vector<const char*> args;
    std::map<std::string, std::string> options;
    // "--" is dropped and ends option parsing, so {"-", "--", "--version"} leaves the words "-"
    // and "--version". A lone "-" is a word too.
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"snap"}, {}, {"snap"}, ""},
      {{"--config", "a.env", "snap", "extra"}, {{"--config", "a.env"}}, {"snap", "extra"}, ""},
      {{"snap", "--config=b.env"}, {{"--config", "b.env"}}, {"snap"}, ""},
      {{"--version"}, {{"--version", ""}}, {}, ""},
      {{"-", "--", "--version"}, {}, {"-", "--version"}, ""},
      {{"snap", "--dry-run"}, {}, {"snap"}, "unknown option: --dry-run"},
      {{"-x", "--also-bad"}, {}, {}, "unknown option: -x"},
      {{"--config"}, {}, {}, "option --config needs a value"},
      {{"--config="}, {{"--config", ""}}, {}, "option --config needs a value"},
      {{"--version=2"}, {{"--version", ""}}, {}, "option --version takes no value"},
      {{"--config-file=x"}, {}, {}, "unknown option: --config-file=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    ParsedArgs p = parse(c.args);
    EXPECT_EQ(p.error, c.error);
    // Words are compared for refused lines as well: "snap" before "--dry-run" is still collected.
    EXPECT_EQ(p.words, c.words);
    // After an error the options stay unchecked, so the map in a row such as "--config=" does not
    // affect the result.
    if (c.error.empty()) {
      EXPECT_EQ(p.options, c.options);
    }
  }
}

TEST(CommandLineOptions, ConfigFileMustBeAReadableFile) {
  testing::TempDir dir;
  testing::writeFile(dir.file("ok.env"), "A=1\n");
  EXPECT_EQ(unreadableConfigReason(dir.file("ok.env")), "");
  EXPECT_EQ(unreadableConfigReason(dir.file("missing.env")), "No such file or directory");
  // The folder exists, so the refusal comes from its type, not from a failed lookup.
  EXPECT_EQ(unreadableConfigReason(dir.path()), "not a regular file");
}

}  // namespace
}  // namespace floe
