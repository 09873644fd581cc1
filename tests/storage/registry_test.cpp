// Which store serves a client or a record, for each use.
#include "server/storage/registry.h"

#include <gtest/gtest.h>

#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

namespace floe {
namespace {

// Every row is asked with "local" as the fallback type. The two lists differ only in the second
// field of the s3 entry, so a row's s3 flag switches that one fact and nothing else.
TEST(StorageChoice, Table) {
  const std::vector<KindState> withS3 = {{"s3", true, true}, {"local", true, false}};
  const std::vector<KindState> withoutS3 = {{"s3", false, true}, {"local", true, false}};
  using U = StorageUse;
  struct Case {
    bool s3;
    const char* type;
    StorageUse use;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {true, "s3", U::kNegotiate, "s3"},
      {false, "s3", U::kNegotiate, nullptr},  // refused, never handed a local key
      {true, "local", U::kNegotiate, "local"},
      {false, "other", U::kNegotiate, "local"},
      {true, "", U::kNegotiate, "local"},

      {true, "s3", U::kReceive, "s3"},
      {false, "s3", U::kReceive, nullptr},
      {false, "local", U::kReceive, "local"},
      {true, "other", U::kReceive, nullptr},
      {true, "S3", U::kReceive, nullptr},  // the type is compared exactly

      {true, "s3", U::kExisting, "s3"},
      {false, "s3", U::kExisting, "local"},  // an s3 record on a server without S3
      {true, "local", U::kExisting, "local"},
      {true, "other", U::kExisting, "local"},
      {false, "", U::kExisting, "local"},

      {true, "s3", U::kAdminRemoval, "s3"},
      {false, "s3", U::kAdminRemoval, nullptr},
      {true, "local", U::kAdminRemoval, nullptr},  // ZFS snapshots stay on the pool
      {true, "other", U::kAdminRemoval, nullptr},
  };
  for (const auto& c : cases) {
    // The use decides what an unmatched type turns into: "other" becomes "local" under kNegotiate
    // and kExisting, but gives no store under kReceive and kAdminRemoval.
    auto got = chooseStorageType(c.s3 ? withS3 : withoutS3, "local", c.type, c.use);
    std::string where = std::string(c.s3 ? "with" : "without") + " S3, type \"" + c.type + "\", use " +
                        std::to_string(static_cast<int>(c.use));
    if (c.chosen) {
      // This has to be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(got.has_value()) << where;
      EXPECT_EQ(*got, c.chosen) << where;
    } else {
      EXPECT_FALSE(got.has_value()) << where << " chose " << got.value_or("");
    }
  }
}

TEST(StorageChoice, RegistryHandsOutItsOwnBackends) {
  StorageRegistry registry;
  // The s3 kind is registered with a null backend: the registry can describe it but has nothing to
  // serve it with, like the rows without S3 above.
  registry.add(s3StorageKind(), nullptr);
  registry.add(localStorageKind(), std::make_unique<LocalBackend>(), true);
  StorageBackend* local = registry.choose("local", StorageUse::kReceive);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->kind().type, "local");
  // Comparing with the pointer from the first choose shows that the fallback hands out the very
  // same backend object.
  EXPECT_EQ(registry.choose("s3", StorageUse::kExisting), local);
  EXPECT_EQ(registry.choose("s3", StorageUse::kReceive), nullptr);
  EXPECT_EQ(registry.choose("s3", StorageUse::kNegotiate), nullptr);
  ASSERT_NE(registry.kind("s3"), nullptr);
  EXPECT_EQ(registry.kind("s3")->label, "S3");
  // The default type stays "s3" although that kind has no backend and kNegotiate has just refused
  // it.
  EXPECT_EQ(registry.defaultType(), "s3");
}

}  // namespace
}  // namespace floe
