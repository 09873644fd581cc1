// The two propagation macros: an error leaves the function unchanged, a value
// is declared or assigned and the function goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace {

using floe::Error;
using floe::Result;
using floe::Status;

Result<std::unique_ptr<int>> make(bool ok, int v) {
  if (!ok) return Error("no value: " + std::to_string(v));
  return std::make_unique<int>(v);
}

// Declares, then assigns, from two results; a move-only value is moved out.
Result<int> sum(bool firstOk, bool secondOk) {
  FLOE_ASSIGN_OR_RETURN(auto a, make(firstOk, 1));
  std::unique_ptr<int> b;
  FLOE_ASSIGN_OR_RETURN(b, make(secondOk, 2));
  return *a + *b;
}

Status check(bool ok) {
  FLOE_TRY(make(ok, 3));
  return floe::okStatus();
}

TEST(ErrorMacros, PassErrorsOnAndValuesThrough) {
  struct Case {
    bool first, second;
    const char* error;  // nullptr: the sum 3
  };
  const Case cases[] = {
      {true, true, nullptr},
      {false, true, "no value: 1"},
      {true, false, "no value: 2"},
  };
  for (const auto& c : cases) {
    auto r = sum(c.first, c.second);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, 3);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(check(true).ok());
  ASSERT_FALSE(check(false).ok());
  EXPECT_EQ(check(false).error().message(), "no value: 3");
}

// What callers branch on survives every layer that wraps the message, and
// through the propagation macros.
TEST(ErrorCodes, WrappingKeepsTheCodeAndStatus) {
  auto refused = []() -> Status { return Error("upload failed with status 409: x", floe::ErrorCode::kHttpStatus, 409); };
  auto passOn = [&]() -> Status {
    FLOE_TRY(refused());
    return floe::okStatus();
  };
  Error e = passOn().error().wrap("failed to send").wrap("run");
  EXPECT_EQ(e.message(), "run: failed to send: upload failed with status 409: x");
  EXPECT_TRUE(e.is(floe::ErrorCode::kHttpStatus));
  EXPECT_EQ(e.httpStatus(), 409);
  Error plain("no code");
  EXPECT_TRUE(plain.wrap("ctx").is(floe::ErrorCode::kNone));
  EXPECT_EQ(plain.httpStatus(), 0);
}

}  // namespace
