#include "api/api_fixture.h"

#include <filesystem>

#include "common/timefmt.h"
#include "common/crypto.h"

namespace floe::testing {

int runZfs(const std::string& root, const std::vector<std::string>& args, std::string* out, std::string* err,
           const std::string& stdinData) {
  ProcessOptions po;
  po.argv = {std::string(FAKE_ZFS_DIR) + "/zfs"};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.env["ZFS_STANDIN_ROOT"] = root;
  if (!stdinData.empty()) po.stdinData = stdinData;
  Process p(po);
  auto st = p.wait(std::chrono::seconds(60));
  if (out) *out = p.stdoutText();
  if (err) *err = p.stderrText();
  return st.value_or(-1);
}

void ApiTest::SetUp() {
  ASSERT_EQ(runZfs(serverZfsRoot(), {"standin-pool", "tank"}), 0);
  ASSERT_EQ(runZfs(serverZfsRoot(), {"create", "-p", "tank/backups"}), 0);
  ASSERT_EQ(runZfs(clientZfsRoot(), {"standin-pool", "pool"}), 0);
  ASSERT_EQ(runZfs(clientZfsRoot(), {"create", "-p", "pool/src"}), 0);
}

void ApiTest::TearDown() {
  db_.reset();
  server_.reset();
}

void ApiTest::startServer(std::map<std::string, std::string> env) {
  ServerOptions o;
  o.workDir = work_.path();
  o.env = std::move(env);
  o.env["ZFS_STANDIN_ROOT"] = serverZfsRoot();
  server_ = std::make_unique<FloekeepServer>(o);
  auto d = NewDatabase(work_.file("zfs-backup.db"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  db_ = std::move(d).value();
}

void ApiTest::addClient(const std::string& id, const std::string& key, int64_t quota, const std::string& storageType,
                        const std::string& dataset, bool enabled) {
  ClientConfig c;
  c.ClientID = id;
  c.APIKey = hashAPIKey(key);
  c.MaxSizeBytes = quota;
  c.Dataset = dataset;
  c.Enabled = enabled;
  c.StorageType = storageType;
  ASSERT_TRUE(db().SaveClient(c).ok());
}

void ApiTest::addRecord(const std::string& clientID, const std::string& key, int64_t size,
                        const std::string& storageType, int secondsAgo) {
  SnapshotMetadata s;
  s.ClientID = clientID;
  s.SnapshotID = key;
  s.StorageKey = key;
  s.SizeBytes = size;
  s.StorageType = storageType;
  s.DatasetName = "pool/src";
  s.Timestamp = toLocal(now() - std::chrono::seconds(secondsAgo));
  auto st = db().SaveSnapshot(s);
  ASSERT_TRUE(st.ok()) << st.error().message();
}

std::string ApiTest::makeStream(const std::string& snapName, const std::string& content, const std::string& base) {
  std::string dataPath;
  EXPECT_EQ(runZfs(clientZfsRoot(), {"standin-path", "pool/src"}, &dataPath), 0);
  while (!dataPath.empty() && dataPath.back() == '\n') dataPath.pop_back();
  writeFile(dataPath + "/data.bin", content);
  EXPECT_EQ(runZfs(clientZfsRoot(), {"snapshot", "pool/src@" + snapName}), 0);
  std::string stream, err;
  std::vector<std::string> args = {"send"};
  if (!base.empty()) {
    args.push_back("-i");
    args.push_back(base);
  }
  args.push_back("pool/src@" + snapName);
  EXPECT_EQ(runZfs(clientZfsRoot(), args, &stream, &err), 0) << err;
  return stream;
}

}  // namespace floe::testing
