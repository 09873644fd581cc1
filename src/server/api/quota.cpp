/*
 * Works out how many bytes an upload may bring and cuts off a stream that exceeds its limit, doing
 * the sums in 128 bits so they cannot overflow before being clamped.
 */
#include "server/api/quota.h"

#include <limits>

namespace floe {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturate(__int128 v) {
  if (v > kMax) return kMax;
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

const char* const kStreamOverQuota = "stream larger than the room left in the quota";

int64_t quotaRoom(int64_t quota, int64_t used) {
  int64_t room = saturate(static_cast<__int128>(quota) - used);
  return room < 0 ? 0 : room;
}

int64_t streamAllowance(int64_t room, int64_t quota, int marginPercent) {
  if (room < 0) room = 0;
  __int128 margin = 0;
  // With quota 1000, room 200 and margin 5, the margin is 50 and the allowance 250.
  if (marginPercent > 0 && quota > 0) margin = static_cast<__int128>(quota) * marginPercent / 100;
  return saturate(static_cast<__int128>(room) + margin);
}

Result<size_t> ByteBudgetReader::read(char* buf, size_t n) {
  if (exceeded_) return Error(kStreamOverQuota);
  auto got = in_.read(buf, n);
  if (!got.ok()) return got;
  // With limit 10 and count 8, a read of 3 fails and count stays 8.
  if (static_cast<__int128>(count_) + *got > limit_) {
    exceeded_ = true;
    return Error(kStreamOverQuota);
  }
  count_ += static_cast<int64_t>(*got);
  return got;
}

}  // namespace floe
