// The plain logger: date and time prefix, one line per call, fatal exits with 1.
#include <gtest/gtest.h>

#include "common/log.h"

namespace {

TEST(Log, LinePrefixAndFatalExit) {
  EXPECT_EXIT(floe::log::fatal("listen tcp :x: unknown port"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :x: unknown port\n$");
}

TEST(Log, LineEndsWithOneLineFeed) {
  ::testing::internal::CaptureStderr();
  floe::log::line("first");
  floe::log::line("second\n");
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 2 * 20 + 6 + 7) << out;
  EXPECT_EQ(out.substr(20, 6), "first\n");
  EXPECT_EQ(out.substr(46, 7), "second\n");
}

}  // namespace
