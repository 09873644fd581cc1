// `floesend list` and `floesend restore` against the real floekeep on both
// backends: restores give exactly the client's content, and every way a
// stream can go wrong on its way back fails the restore with a clear message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/urls.h"
#include "common/strings.h"
#include <sys/stat.h>

#include "restore/restore_support.h"

namespace floe::testing {
namespace {

struct Backup {
  std::string snapshot;    // the client's DATASET@NAME
  std::string snapshotID;  // the server's record
  std::string digest;      // its content when it was sent (later runs prune the snapshot)
};

class Restore {
 public:
  Restore(Keeper& keeper, const std::string& storage) : keeper_(keeper) {
    keeper_.addClient("c1", "key-one", storage);
    machine.createDataset("tank/data", 1500000);
  }

  std::map<std::string, std::string> env(const std::string& server = "") {
    return {{"SERVER_URL", server.empty() ? keeper_.url() : server}, {"CLIENT_ID", "c1"}, {"API_KEY", "key-one"}};
  }

  // A full and `incrementals` incrementals, the data changing before each.
  std::vector<Backup> backups(int incrementals) {
    std::vector<Backup> made;
    for (int i = 0; i <= incrementals; ++i) {
      if (i > 0) machine.writeData("tank/data", "day" + std::to_string(i) + ".bin", 200000 + 50000 * i, 10 + i);
      CommandRun r = machine.floesend({"snap"}, env());
      EXPECT_EQ(r.status, 0) << r.out << keeper_.log();
      std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
      made.push_back({snap, "", digest(snap)});
    }
    nlohmann::json listed = listJSON();
    EXPECT_EQ(listed["snapshots"].size(), made.size()) << listed.dump();
    for (size_t i = 0; i < made.size() && i < listed["snapshots"].size(); ++i) {
      made[i].snapshotID = listed["snapshots"][made.size() - 1 - i]["snapshot_id"];
    }
    return made;
  }

  nlohmann::json listJSON() {
    CommandRun r = machine.floesend({"list", "--json"}, env());
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  CommandRun restore(std::vector<std::string> args, const std::string& server = "") {
    args.insert(args.begin(), "restore");
    return machine.floesend(args, env(server));
  }

  std::string digest(const std::string& name) { return trimmed(machine.zfsOk({"standin-digest", name})); }

  ClientMachine machine;

 private:
  Keeper& keeper_;
};

std::string lastLine(const std::string& text) {
  std::string t = trimmed(text);
  return t.substr(t.rfind('\n') + 1);
}

// A restore that must fail: exit 1 and an error line that begins as given
// and contains `detail`.
void expectFailure(const CommandRun& r, const std::string& begins, const std::string& detail) {
  EXPECT_EQ(r.status, 1) << r.out;
  std::string line = lastLine(r.out);
  EXPECT_EQ(line.rfind(begins, 0), 0u) << line;
  EXPECT_NE(line.find(detail), std::string::npos) << line;
}

void expectRestoresExactly(Restore& t, const std::vector<Backup>& made) {
  // The newest, by "latest" and with no snapshot named at all.
  CommandRun r = t.restore({"latest", "tank/newest"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(t.digest("tank/newest"), made.back().digest);
  EXPECT_NE(r.out.find("\n✓ Restore completed: tank/newest@"), std::string::npos) << r.out;
  // The received snapshot has the guid the server recorded from the stream.
  EXPECT_NE(r.out.find("✓ Verified tank/newest@"), std::string::npos) << r.out;
  r = t.restore({"tank/newest2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(t.digest("tank/newest2"), made.back().digest);
  // An older one, from the middle of the chain.
  const Backup& older = made[made.size() / 2];
  r = t.restore({older.snapshotID, "tank/older"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(t.digest("tank/older"), older.digest);
  EXPECT_NE(t.digest("tank/older"), made.back().digest);
}

TEST(RestoreLocal, NewestAndOlderSnapshotsRestoreExactly) {
  Keeper keeper;
  Restore t(keeper, "local");
  auto made = t.backups(3);
  expectRestoresExactly(t, made);

  // Each local snapshot comes back as one plain full stream.
  HttpResponse plan = httpGet(keeper.url("/restore-plan/c1?snapshot=latest"), {"X-API-Key: key-one"});
  ASSERT_EQ(plan.status, 200) << plan.body;
  nlohmann::json p = nlohmann::json::parse(plan.body);
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_EQ(p["streams"][0]["codec"], "none");
  EXPECT_EQ(p["streams"][0]["lz4"], false);
  EXPECT_EQ(p["streams"][0]["incremental"], false);
  EXPECT_EQ(p["snapshot_id"], made.back().snapshotID);

  // The received snapshot must carry the guid the server recorded for it.
  std::string guid = trimmed(t.machine.zfsOk({"get", "-Hp", "-o", "value", "guid", made.back().snapshot}));
  keeper.sql("UPDATE snapshots SET toguid = '" + guid + "', fromguid = '0' WHERE snapshot_id = '" +
             made.back().snapshotID + "'");
  CommandRun verified = t.restore({"tank/verified"});
  ASSERT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find("✓ Verified tank/verified@"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("(guid " + guid + ")"), std::string::npos) << verified.out;
  keeper.sql("UPDATE snapshots SET toguid = '12345' WHERE snapshot_id = '" + made.back().snapshotID + "'");
  CommandRun other = t.restore({"tank/otherguid"});
  expectFailure(other, "Error: restore failed: stream 1 of 1 (", "no snapshot of tank/otherguid has guid 12345");
  // What was received is said, not hidden.
  EXPECT_NE(lastLine(other.out).find("; received so far: tank/otherguid@"), std::string::npos) << other.out;
  keeper.sql("UPDATE snapshots SET toguid = '" + guid + "' WHERE snapshot_id = '" + made.back().snapshotID + "'");

  // On a terminal the download draws a progress line, cleared before the fixed lines.
  std::map<std::string, std::string> env = t.env();
  env["PATH"] = pathWithStandinZfs();
  env["ZFS_STANDIN_ROOT"] = t.machine.root();
  auto [status, out] = runOnTerminal({FLOESEND_BIN, "restore", "tank/onterminal"}, env, t.machine.cwd());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\r\033[K  Received "), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Restore completed: tank/onterminal@"), std::string::npos) << out;
  EXPECT_EQ(t.digest("tank/onterminal"), made.back().digest);
}

TEST(RestoreS3, NewestAndOlderSnapshotsOfAChainRestoreExactly) {
  S3Server s3;
  Keeper keeper(&s3);
  Restore t(keeper, "s3");
  auto made = t.backups(3);
  expectRestoresExactly(t, made);

  // The listing: newest first, one chain, every record restorable; --json is the server's reply.
  CommandRun listed = t.machine.floesend({"list"}, t.env());
  ASSERT_EQ(listed.status, 0) << listed.out;
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = listed.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(listed.out.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 6u) << listed.out;
  EXPECT_EQ(lines[0], "Snapshots of c1 (s3 storage), newest first:");
  EXPECT_EQ(lines[1].rfind("SNAPSHOT ID", 0), 0u);
  for (size_t i = 0; i < 4; ++i) {
    const std::string& row = lines[2 + i];
    EXPECT_EQ(row.rfind(made[3 - i].snapshotID + " ", 0), 0u) << row;
    EXPECT_NE(row.find(i == 3 ? "  full " : "  incremental "), std::string::npos) << row;
    EXPECT_NE(row.find(" KB  ") == std::string::npos ? row.find(" MB  ") : row.find(" KB  "), std::string::npos) << row;
    EXPECT_EQ(row.substr(row.size() - 3), "yes") << row;
  }
  HttpResponse direct = httpGet(keeper.url("/snapshots/c1"), {"X-API-Key: key-one"});
  EXPECT_EQ(t.machine.floesend({"list", "--json"}, t.env()).out, direct.body);

  // The chain's full, then each incremental up to the snapshot, as LZ4 frames.
  HttpResponse plan = httpGet(keeper.url("/restore-plan/c1?snapshot=" + made[2].snapshotID), {"X-API-Key: key-one"});
  ASSERT_EQ(plan.status, 200) << plan.body;
  nlohmann::json p = nlohmann::json::parse(plan.body);
  ASSERT_EQ(p["streams"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p["streams"][i]["storage_key"], made[static_cast<size_t>(i)].snapshotID);
    EXPECT_EQ(p["streams"][i]["codec"], "lz4");
    EXPECT_EQ(p["streams"][i]["lz4"], true);
    EXPECT_EQ(p["streams"][i]["incremental"], i > 0);
  }
}

TEST(RestoreLocal, FailuresAreReportedWithTheStreamAndWhatWasReceived) {
  Keeper keeper;
  Restore t(keeper, "local");
  auto made = t.backups(1);
  const std::string newest = made.back().snapshotID;
  const std::string stream1 = "Error: restore failed: stream 1 of 1 (" + newest + ", full): ";

  // A target that exists is refused unless asked for; with --force an empty one is received over.
  t.machine.zfsOk({"create", "tank/exists"});
  expectFailure(t.restore({"tank/exists"}), "Error: restore failed: tank/exists already exists", "--force");
  CommandRun r = t.restore({"latest", "tank/exists", "--force"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(t.digest("tank/exists"), made.back().digest);
  // --force never destroys snapshots: ZFS refuses to receive over a dataset that has some.
  t.machine.zfsOk({"create", "tank/kept"});
  t.machine.zfsOk({"snapshot", "tank/kept@mine"});
  CommandRun kept = t.restore({"latest", "tank/kept", "--force"});
  expectFailure(kept, stream1 + "zfs recv failed", "destination has snapshots");
  EXPECT_NE(lastLine(kept.out).find("; nothing was received into tank/kept"), std::string::npos) << kept.out;
  EXPECT_EQ(t.machine.zfs({"get", "guid", "tank/kept@mine"}).status, 0);

  // A download cut short on the way.
  CuttingRelay relay(std::stoi(keeper.url().substr(keeper.url().rfind(':') + 1)), 200000);
  expectFailure(t.restore({"tank/cut"}, relay.url()), stream1 + "download failed: ", "nothing was received into tank/cut");
  EXPECT_NE(t.machine.zfs({"get", "guid", "tank/cut"}).status, 0);

  expectFailure(t.restore({"no-such-snapshot", "tank/none"}), "Error: restore failed: failed to get the restore plan: 404 Not Found: ",
                "Snapshot not found");

  // The server's stored snapshot is gone although its record stays.
  ASSERT_EQ(keeper.runZfs({"destroy", newest}).status, 0);
  expectFailure(t.restore({"tank/gone"}), stream1, "nothing was received into tank/gone");
}

// The client lost its bookmarks: the next backup is a full, a new chain (on
// the local backend received into a dataset of its own). Both chains restore.
void chainReplacement(Keeper& keeper, const std::string& storage) {
  Restore t(keeper, storage);
  auto first = t.backups(1);
  for (const auto& b : t.machine.bookmarks("tank/data")) t.machine.zfsOk({"destroy", b});
  t.machine.writeData("tank/data", "new-chain.bin", 300000, 77);
  CommandRun r = t.machine.floesend({"snap"}, t.env());
  ASSERT_EQ(r.status, 0) << r.out;
  t.machine.writeData("tank/data", "after.bin", 100000, 78);
  r = t.machine.floesend({"snap"}, t.env());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string inc2 = lastLineAfter(r.out, "✓ Created local snapshot: ");

  nlohmann::json listed = t.listJSON();
  ASSERT_EQ(listed["snapshots"].size(), 4u);
  std::vector<int> chains;
  for (const auto& s : listed["snapshots"]) chains.push_back(s["chain"].get<int>());
  EXPECT_EQ(chains, (std::vector<int>{2, 2, 1, 1}));

  r = t.restore({"tank/latest"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(storage == "s3" ? "→ 2 streams to receive" : "→ 1 stream to receive"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ Verified tank/latest@"), std::string::npos) << r.out;
  EXPECT_EQ(t.digest("tank/latest"), t.digest(inc2));
  r = t.restore({first[1].snapshotID, "tank/old-chain"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(t.digest("tank/old-chain"), first[1].digest);
}

TEST(RestoreS3, AfterAChainReplacementBothChainsRestore) {
  S3Server s3;
  Keeper keeper(&s3);
  chainReplacement(keeper, "s3");
}

TEST(RestoreLocal, AfterAChainReplacementBothChainsRestore) {
  Keeper keeper;
  chainReplacement(keeper, "local");
}

TEST(RestoreS3, FailuresAreReportedWithTheStreamAndWhatWasReceived) {
  S3Server s3;
  Keeper keeper(&s3);
  Restore t(keeper, "s3");
  auto made = t.backups(3);
  Bucket bucket(s3);
  auto streamText = [&](size_t i) {
    return strf("Error: restore failed: stream %zu of 4 (%s, %s): ", i + 1, made[i].snapshotID.c_str(),
                i ? "incremental" : "full");
  };

  CuttingRelay relay(std::stoi(keeper.url().substr(keeper.url().rfind(':') + 1)), 300000);
  expectFailure(t.restore({"tank/cut"}, relay.url()), streamText(0) + "download failed: ", "nothing was received");

  // A flipped byte in the third object.
  std::string object = bucket.get(made[2].snapshotID);
  ASSERT_GT(object.size(), 1000u);
  std::string flipped = object;
  flipped[flipped.size() / 2] ^= 0x10;
  bucket.put(made[2].snapshotID, flipped);
  CommandRun r = t.restore({"tank/flipped"});
  expectFailure(r, streamText(2), "received so far: tank/flipped@");
  // What came before the broken object stays, and is said.
  std::string kept = t.machine.zfsOk({"list", "-H", "-o", "name", "-t", "snapshot", "tank/flipped"});
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;
  bucket.put(made[2].snapshotID, object);

  // The second object is missing although its record stays.
  bucket.remove(made[1].snapshotID);
  expectFailure(t.restore({"tank/missing"}), streamText(1), "received so far: tank/missing@");

  // The chain's full is no longer recorded: nothing after it restores, and the list says so.
  // (The administrator confirms that the rest of the chain becomes unrestorable.)
  HttpResponse del = httpPost(keeper.url("/admin/snapshot/delete?client_id=c1&snapshot_id=" +
                                         client::queryEscape(made[0].snapshotID) + "&confirm=true"),
                              "", {"Cookie: " + keeper.cookie()});
  ASSERT_EQ(del.status, 200) << del.body;
  expectFailure(t.restore({"tank/broken"}), "Error: restore failed: failed to get the restore plan: 409 Conflict: Snapshot ",
                "cannot be restored: a stream it builds on is no longer stored");
  nlohmann::json listed = t.listJSON();
  ASSERT_EQ(listed["snapshots"].size(), 3u);
  for (const auto& row : listed["snapshots"]) {
    EXPECT_EQ(row["restorable"], false) << row.dump();
    EXPECT_TRUE(row["chain"].is_null()) << row.dump();
  }
  EXPECT_NE(t.machine.floesend({"list"}, t.env()).out.find("  -      no\n"), std::string::npos);
}

// zstd objects come back through floesend's own decoder: a download cut
// short or an object with a flipped byte fails the restore and leaves no
// snapshot of the broken stream in the target.
TEST(RestoreS3, ZstdCutOrDamagedNeverLeavesAReceivedSnapshot) {
  S3Server s3;
  Keeper keeper(&s3);
  Restore t(keeper, "s3");
  auto env = t.env();
  env["COMPRESS"] = "zstd";
  std::vector<Backup> made;
  for (int i = 0; i < 2; ++i) {
    if (i > 0) t.machine.writeData("tank/data", "more.bin", 900000, 31);
    CommandRun r = t.machine.floesend({"snap"}, env);
    ASSERT_EQ(r.status, 0) << r.out << keeper.log();
    std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
    made.push_back({snap, "", t.digest(snap)});
  }
  nlohmann::json listed = t.listJSON();
  ASSERT_EQ(listed["snapshots"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) made[i].snapshotID = listed["snapshots"][1 - i]["snapshot_id"];
  HttpResponse plan = httpGet(keeper.url("/restore-plan/c1"), {"X-API-Key: key-one"});
  nlohmann::json p = nlohmann::json::parse(plan.body);
  ASSERT_EQ(p["streams"].size(), 2u) << plan.body;
  EXPECT_EQ(p["streams"][0]["codec"], "zstd");
  EXPECT_EQ(p["streams"][0]["lz4"], false);

  CommandRun r = t.restore({"tank/whole"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(t.digest("tank/whole"), made[1].digest);

  CuttingRelay relay(std::stoi(keeper.url().substr(keeper.url().rfind(':') + 1)), 400000);
  expectFailure(t.restore({"tank/cut"}, relay.url()), "Error: restore failed: stream 1 of 2 (",
                "nothing was received into tank/cut");
  EXPECT_NE(t.machine.zfs({"get", "guid", "tank/cut"}).status, 0);

  Bucket bucket(s3);
  for (size_t broken : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(broken);
    std::string object = bucket.get(made[broken].snapshotID);
    std::string flipped = object;
    flipped[flipped.size() / 2] ^= 0x10;
    bucket.put(made[broken].snapshotID, flipped);
    std::string target = "tank/flipped" + std::to_string(broken);
    r = t.restore({target});
    expectFailure(r, strf("Error: restore failed: stream %zu of 2 (", broken + 1),
                  broken == 0 ? "nothing was received into " + target : "received so far: " + target + "@");
    std::string kept = t.machine.zfs({"list", "-H", "-o", "name", "-t", "snapshot", target}).out;
    EXPECT_EQ(static_cast<size_t>(std::count(kept.begin(), kept.end(), '\n')), broken) << kept;
    bucket.put(made[broken].snapshotID, object);
  }
}

// /download of a stored stream that cannot be delivered: refused with 502
// before anything is promised, or cut (never cleanly ended) once begun.
TEST(Download, FailuresAreNeverASuccess) {
  TempDir wrap;
  // The server's zfs: while the file "cut" exists, sends stop part-way and fail.
  writeFile(wrap.file("zfs"), "#!/bin/sh\nREAL=\"" + std::string(FAKE_ZFS_DIR) + "/zfs\"\n" +
                                  "if [ \"$1\" = send ] && [ -e \"" + wrap.file("cut") +
                                  "\" ]; then \"$REAL\" \"$@\" | head -c 300000; exit 1; fi\n"
                                  "exec \"$REAL\" \"$@\"\n");
  ASSERT_EQ(::chmod(wrap.file("zfs").c_str(), 0755), 0);
  auto s3 = std::make_unique<S3Server>();
  Keeper keeper(s3.get(), {{"PATH", wrap.path() + ":" + pathWithStandinZfs()}});
  keeper.addClient("c1", "key-one", "local");
  keeper.addClient("c2", "key-two", "s3");
  ClientMachine machine;
  machine.createDataset("tank/data", 1500000);
  auto backup = [&](const std::string& id, const std::string& key) {
    CommandRun r = machine.floesend({"snap"}, {{"SERVER_URL", keeper.url()}, {"CLIENT_ID", id}, {"API_KEY", key}});
    EXPECT_EQ(r.status, 0) << r.out << keeper.log();
    HttpResponse l = httpGet(keeper.url("/snapshots/" + id), {"X-API-Key: " + key});
    return nlohmann::json::parse(l.body)["snapshots"][0]["snapshot_id"].get<std::string>();
  };
  auto download = [&](const std::string& id, const std::string& key, const std::string& snapshot) {
    return httpGet(keeper.url("/download?client_id=" + id + "&snapshot_id=" + client::queryEscape(snapshot)),
                   {"X-API-Key: " + key});
  };
  std::string local = backup("c1", "key-one");
  std::string object = backup("c2", "key-two");
  // Both deliver through the header key.
  EXPECT_EQ(download("c1", "key-one", local).status, 200);
  EXPECT_EQ(download("c2", "key-two", object).status, 200);

  // A send that fails after the reply began: the transfer is cut, not ended.
  writeFile(wrap.file("cut"), "");
  HttpResponse cut = download("c1", "key-one", local);
  EXPECT_EQ(cut.status, 0) << "a cut transfer read as complete: " << cut.body.size() << " bytes";
  EXPECT_NE(cut.error, "");
  CommandRun r = machine.floesend({"restore", "tank/cut"}, {{"SERVER_URL", keeper.url()}, {"CLIENT_ID", "c1"}, {"API_KEY", "key-one"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("download cut short"), std::string::npos) << r.out;
  std::filesystem::remove(wrap.file("cut"));

  // The stored snapshot is gone although its record stays.
  ASSERT_EQ(keeper.runZfs({"destroy", local}).status, 0);
  HttpResponse gone = download("c1", "key-one", local);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "Download failed\n");

  Bucket(*s3).remove(object);
  HttpResponse missing = download("c2", "key-two", object);
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "Download failed\n");
  s3.reset();
  HttpResponse down = download("c2", "key-two", object);
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(keeper.log().find("Error downloading snapshot: "), std::string::npos) << keeper.log();
}

TEST(RestorePlan, KeyOnlyInTheHeaderAndUnknownSnapshots) {
  Keeper keeper;
  keeper.addClient("c1", "key-one", "local");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no key", "/restore-plan/c1", {}, 401},
      {"key in the URL only", "/restore-plan/c1?api_key=key-one", {}, 401},
      {"wrong key", "/restore-plan/c1", {"X-API-Key: nope"}, 401},
      {"no snapshots yet", "/restore-plan/c1", {"X-API-Key: key-one"}, 404},
      {"list without a key", "/snapshots/c1", {}, 401},
      {"list", "/snapshots/c1", {"X-API-Key: key-one"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = httpGet(keeper.url(c.path), c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["success"], c.status == 200);
  }
}

}  // namespace
}  // namespace floe::testing
