// An encrypted dataset is sent raw (zfs send -w) and uncompressed: the server
// never holds its key, so the content (a marker string) is in no stored
// object and in nothing the server received; `floesend restore` gives back
// an encrypted dataset whose key is not loaded and that, once the owner
// loads it, holds exactly what was backed up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "restore/restore_support.h"

namespace floe::testing {
namespace {

const std::string kMarker = "floekeep-raw-marker-7f3a9c";

// Whether any file under `dir` holds `text`.
bool anyFileHolds(const std::string& dir, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (readFile(e.path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

class Raw : public ::testing::TestWithParam<const char*> {};

TEST_P(Raw, EncryptedDatasetsGoRawAndComeBackEncrypted) {
  const bool s3 = std::string(GetParam()) == "s3";
  std::unique_ptr<S3Server> store = s3 ? std::make_unique<S3Server>() : nullptr;
  Keeper keeper(store.get());
  keeper.addClient("c1", "key-one", GetParam());
  ClientMachine m;
  writeFile(m.cwd() + "/passphrase", "correct horse battery staple\n");
  m.zfsOk({"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o",
           "keylocation=file://" + m.cwd() + "/passphrase", "tank/data"});
  std::string dir = m.zfsOk({"standin-path", "tank/data"});
  dir.pop_back();
  // The marker between noise, so that nothing compresses it away.
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  writeFile(dir + "/secret.txt", noise.substr(0, 100000) + kMarker + noise.substr(100000));
  std::map<std::string, std::string> env = {{"SERVER_URL", keeper.url()}, {"CLIENT_ID", "c1"}, {"API_KEY", "key-one"}};

  std::vector<std::string> digests;
  for (int i = 0; i < 2; ++i) {
    if (i > 0) writeFile(dir + "/more.txt", kMarker + " again");
    CommandRun r = m.floesend({"snap"}, env);
    ASSERT_EQ(r.status, 0) << r.out << keeper.log();
    EXPECT_NE(r.out.find("→ tank/data is encrypted: sending it raw (zfs send -w), so its key never leaves this "
                         "machine\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  Not compressing the raw stream (set COMPRESS to compress it anyway)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(i == 0 ? "doing FULL backup" : "doing INCREMENTAL from"), std::string::npos) << r.out;
    digests.push_back(m.zfsOk({"standin-digest", lastLineAfter(r.out, "✓ Created local snapshot: ")}));
  }

  // Nothing the server holds shows the content.
  HttpResponse listed = httpGet(keeper.url("/snapshots/c1"), {"X-API-Key: key-one"});
  nlohmann::json rows = nlohmann::json::parse(listed.body)["snapshots"];
  ASSERT_EQ(rows.size(), 2u) << listed.body;
  for (const auto& row : rows) {
    EXPECT_EQ(row["compressed"], false) << row.dump();
    if (s3) {
      std::string object = Bucket(*store).get(row["storage_key"]);
      if (row["incremental"] == false) {
        EXPECT_GT(object.size(), 200000u) << "the full holds the noise";
      }
      EXPECT_EQ(object.find(kMarker), std::string::npos) << "the marker is in the stored object";
    }
  }
  EXPECT_FALSE(anyFileHolds(keeper.workDir() + "/zfs-root", kMarker)) << "the marker is in what the server received";

  // Restored: encrypted, the key not loaded, the content only with the key
  // (from local storage the server sends the received snapshot raw in turn).
  CommandRun r = m.floesend({"restore", "latest", "tank/restored"}, env);
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_NE(r.out.find("  tank/restored is encrypted and its key is not loaded; load its key with: zfs load-key "
                       "tank/restored\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(m.zfsOk({"get", "-H", "-o", "value", "keystatus", "tank/restored"}), "unavailable\n");
  EXPECT_NE(m.zfs({"standin-digest", "tank/restored"}).status, 0) << "readable without its key";
  m.zfsOk({"load-key", "-L", "file://" + m.cwd() + "/passphrase", "tank/restored"});
  EXPECT_EQ(m.zfsOk({"standin-digest", "tank/restored"}), digests.back());
  // An older one, from the middle of the chain.
  r = m.floesend({"restore", rows[1]["snapshot_id"], "tank/first"}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  m.zfsOk({"load-key", "-L", "file://" + m.cwd() + "/passphrase", "tank/first"});
  EXPECT_EQ(m.zfsOk({"standin-digest", "tank/first"}), digests.front());

  // COMPRESS set explicitly compresses a raw stream; RAW_SEND=never sends
  // the content in the clear (its key is loaded here), for another client.
  auto compressed = env;
  compressed["COMPRESS"] = "true";
  r = m.floesend({"snap"}, compressed);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("sending it raw"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Compressing with LZ4...\n"), std::string::npos) << r.out;
  keeper.addClient("c2", "key-two", GetParam());
  r = m.floesend({"snap"}, {{"SERVER_URL", keeper.url()},
                            {"CLIENT_ID", "c2"},
                            {"API_KEY", "key-two"},
                            {"RAW_SEND", "never"},
                            {"COMPRESS", "false"},
                            {"LOCK_DIR", m.cwd() + "/locks2"}});
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_EQ(r.out.find("sending it raw"), std::string::npos) << r.out;
  if (s3) {
    HttpResponse c2 = httpGet(keeper.url("/snapshots/c2"), {"X-API-Key: key-two"});
    std::string key = nlohmann::json::parse(c2.body)["snapshots"][0]["storage_key"];
    EXPECT_NE(Bucket(*store).get(key).find(kMarker), std::string::npos) << "RAW_SEND=never sent it raw";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Raw, ::testing::Values("local", "s3"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace floe::testing
