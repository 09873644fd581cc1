#include "api/api_fixture.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/timefmt.h"
#include "common/crypto.h"

namespace floe::testing {

// Output is collected only after the wait, and out and err may be null. When the wait yields no
// exit status the result is -1, so callers comparing with 0 see a failure.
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
  // What the server said is the first thing to read when a test failed.
  if (HasFailure() && server_) std::cerr << "floekeep's log:\n" << server_->log() << "\n";
  db_.reset();
  server_.reset();
}

void ApiTest::startServer(std::map<std::string, std::string> env, const std::string& caFile) {
  ServerOptions o;
  o.workDir = work_.path();
  o.caFile = caFile;
  o.env = std::move(env);
  o.env["ZFS_STANDIN_ROOT"] = serverZfsRoot();
  server_ = std::make_unique<FloekeepServer>(o);
  auto d = NewDatabase(work_.file("zfs-backup.db"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  db_ = std::move(d).value();
}

// Only the hash of the key is stored, while requests carry the plain key. A quota of 0 admits
// nothing; it does not mean unlimited.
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

// Writes a row only and creates no snapshot in zfs, which is enough to count as usage.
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

// A status other than 200 also fails the test, so expected refusals need a direct request. Parsing
// does not throw, and a body that is not JSON ends as "".
std::string ApiTest::negotiate(const std::string& clientID, const std::string& apiKey, bool incremental,
                               bool compressed, const std::string& datasetName) {
  nlohmann::json req = {{"client_id", clientID}, {"api_key", apiKey},        {"dataset_name", datasetName},
                        {"compressed", compressed}, {"incremental", incremental}, {"estimated_size", 1}};
  HttpResponse res = httpPost(url("/upload"), req.dump(), {"Content-Type: application/json"});
  EXPECT_EQ(res.status, 200) << res.body;
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (!j.is_object() || !j.contains("storage_key")) return "";
  return j["storage_key"].get<std::string>();
}

std::string ApiTest::beginRecord(uint64_t toguid, uint64_t fromguid, const std::string& toname) {
  std::string s(312, '\0');
  // Stores the lowest byte first: the magic becomes AC CB BA F5 02 00 00 00.
  auto put = [&](size_t off, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(8, 0x2F5BACBACull, 8);  // magic
  put(16, 1, 8);              // a plain stream
  put(32, 2, 4);              // a filesystem
  put(40, toguid, 8);
  put(48, fromguid, 8);
  // The name must fit in the 256 bytes from offset 56 to the end; the rest stays zero.
  std::copy(toname.begin(), toname.end(), s.begin() + 56);
  return s;
}

std::string ApiTest::makeStream(const std::string& snapName, const std::string& content, const std::string& base) {
  std::string dataPath;
  EXPECT_EQ(runZfs(clientZfsRoot(), {"standin-path", "pool/src"}, &dataPath), 0);
  while (!dataPath.empty() && dataPath.back() == '\n') dataPath.pop_back();
  // Written before the snapshot so that the snapshot holds it. Each call overwrites the same file,
  // which gives an incremental its changes.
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

std::string ApiTest::lz4Compress(const std::string& data) {
  ProcessOptions po;
  po.argv = {"lz4", "-c", "-q"};
  po.stdinData = data;
  Process p(po);
  EXPECT_EQ(p.wait(std::chrono::seconds(60)).value_or(-1), 0);
  return p.stdoutText();
}

}  // namespace floe::testing
