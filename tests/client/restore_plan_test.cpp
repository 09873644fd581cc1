// How floesend reads a restore plan: guids in either JSON form, and plans it
// must not follow (no streams, a refusal, a download sent to another host).
#include <gtest/gtest.h>

#include "client/restore.h"

namespace floe::client {
namespace {

// Guids are kept as text: the target here is the largest unsigned 64-bit value, which neither a
// signed integer nor a double could hold exactly.
TEST(RestorePlanReader, StreamsInOrderWithTheirGuids) {
  auto plan = parseRestorePlan(R"({"success":true,"snapshot_id":"c/s2","target_guid":"18446744073709551615",
    "streams":[{"storage_key":"c/s1","storage_type":"s3","lz4":true,"incremental":false,"size":10,
                "toguid":"7","fromguid":"0","download_url":"/download?client_id=c&snapshot_id=c%2Fs1"},
               {"storage_key":"c/s2","storage_type":"s3","lz4":true,"size":4,"download_size":4,"toguid":9,"fromguid":7,
                "download_url":"/download?client_id=c&snapshot_id=c%2Fs2"}]})");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->TargetGuid, "18446744073709551615");
  ASSERT_EQ(plan->Streams.size(), 2u);
  EXPECT_FALSE(plan->Streams[0].Incremental);
  // A fromguid of "0" means there is no base snapshot and is read as an empty string.
  EXPECT_EQ(plan->Streams[0].FromGuid, "");
  EXPECT_TRUE(plan->Streams[1].Incremental);  // told by its fromguid alone
  // Sent as the JSON number 9, yet it comes out as the same text form as a quoted guid.
  EXPECT_EQ(plan->Streams[1].ToGuid, "9");
  EXPECT_EQ(plan->Streams[1].Size, 4);
  EXPECT_EQ(plan->Streams[1].DownloadSize, 4);
  // The first stream gives no download_size; -1 marks that, so it cannot be mistaken for a size of
  // 0.
  EXPECT_EQ(plan->Streams[0].DownloadSize, -1);
}

// A refusal must carry the server's own message to the user, while the other cases get the
// reader's wording.
TEST(RestorePlanReader, PlansNotFollowed) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  } cases[] = {
      {"refused", R"({"success":false,"message":"Snapshot not found"})", "Snapshot not found"},
      {"no streams", R"({"success":true,"snapshot_id":"x","streams":[]})", "the restore plan lists no streams"},
      {"another host", R"({"success":true,"streams":[{"download_url":"http://elsewhere/download"}]})",
       "not a path on the server"},
      {"not JSON", "<html>", "failed to decode the restore plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = parseRestorePlan(c.body);
    ASSERT_FALSE(plan.ok());
    // Matches a part of the message only, so the reader may put details around it.
    EXPECT_NE(plan.error().message().find(c.error), std::string::npos) << plan.error().message();
  }
}

}  // namespace
}  // namespace floe::client
