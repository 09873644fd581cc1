// Quota arithmetic on the signed 64-bit figures of the records, saturated
// (no difference can wrap into room), and the reader that holds a
// stream to the room it was admitted into.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/io.h"

namespace floe {

// What is left of the quota: quota - used, saturated into int64 (never
// negative: an account over its quota has no room).
int64_t quotaRoom(int64_t quota, int64_t used);

// The most bytes a stream may bring: the room plus `marginPercent` percent of
// the quota, because the client's estimate (a dry-run send) can fall short of
// the real stream. Saturated; a margin of 0 allows exactly the room.
int64_t streamAllowance(int64_t room, int64_t quota, int marginPercent);

// Passes a stream through until more than `limit` bytes have come; from then
// on every read fails, before the bytes past the limit are handed on, so the
// store never completes an over-long stream.
class ByteBudgetReader : public Reader {
 public:
  ByteBudgetReader(Reader& in, int64_t limit) : in_(in), limit_(limit) {}
  Result<size_t> read(char* buf, size_t n) override;
  bool exceeded() const { return exceeded_; }
  int64_t count() const { return count_; }
  int64_t limit() const { return limit_; }

 private:
  Reader& in_;
  int64_t limit_;
  int64_t count_ = 0;
  bool exceeded_ = false;
};

// The text of the error a ByteBudgetReader fails with.
extern const char* const kStreamOverQuota;

}  // namespace floe
