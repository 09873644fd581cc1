// Whole floesend runs against a scripted HTTP server: what goes over the
// wire, what is printed, and what is left on the machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ctime>
#include <regex>
#include <signal.h>

#include "common/strings.h"
#include "fake_server.h"
#include "flow_support.h"

namespace floe::testing {
namespace {

FakeResponse jsonReply(int status, const std::string& body) { return {status, "application/json", body, {}}; }

// The storage key is both printed by the client and sent back in X-Storage-Key. The text must end
// with the closing brace, because SendsAFullWhenTheServerNeedsOne inserts more fields just before
// it.
const char kReady[] =
    R"({"success":true,"message":"Ready to receive snapshot","upload_url":"/upload-stream/client1",)"
    R"("upload_method":"zfs-receive","storage_key":"backup/client1@client1_2025-03-07_14:05:09"})";

// `size` is what the client prints as the uploaded size, so a test can report a number that
// differs from the bytes received.
std::string uploaded(size_t size) {
  return R"({"deleted_count":0,"message":"Snapshot uploaded successfully","reclaimed_bytes":0,"size":)" +
         std::to_string(size) + R"(,"success":true})";
}

// A server that accepts every negotiation and every stream.
void acceptAll(FakeServer& s) {
  // Both paths must agree with `upload_url` in kReady, since the client takes the second one from
  // the negotiation reply.
  s.route("/upload", [](const FakeRequest&) { return jsonReply(200, kReady); });
  s.route("/upload-stream/client1", [](const FakeRequest& r) { return jsonReply(200, uploaded(r.body.size())); });
}

// Gives each test a fresh machine with 300000 bytes in tank/data and a server without routes,
// which answers 404 until the test scripts it. Tests start runs with env(), so that floesend finds
// this server.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override { machine.createDataset("tank/data", 300000); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // emplace keeps an entry that is already there, so a test can pass its own SERVER_URL.
    extra.emplace("SERVER_URL", server.url());
    return extra;
  }
  ClientMachine machine;
  FakeServer server;
};

TEST_F(Flow, FullThenIncrementalBackup) {
  acceptAll(server);
  CommandRun r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string snap1 = lastLineAfter(r.out, "✓ Created local snapshot: ");
  ASSERT_TRUE(std::regex_match(snap1, std::regex(R"(tank/data@backup_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)"))) << r.out;
  std::string bm1 = "tank/data#" + snap1.substr(snap1.find('@') + 1);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const FakeRequest& neg = reqs[0];
  const FakeRequest& stream = reqs[1];
  std::string streamBytes = machine.zfsOk({"send", snap1});
  ASSERT_GT(streamBytes.size(), 300000u);

  EXPECT_EQ(r.out,
            "=== Creating and sending snapshot ===\n\n"
            "✓ Created local snapshot: " + snap1 + "\n"
            "→ No previous backup found, doing FULL backup...\n"
            "→ Upload authorized\n"
            "  Method: zfs-receive\n"
            "  Storage key: backup/client1@client1_2025-03-07_14:05:09\n"
            "→ Streaming snapshot to server...\n"
            "  Compressing with LZ4...\n"
            "  Streaming to: " + server.url() + "/upload-stream/client1\n"
            "✓ Snapshot uploaded successfully!\n"
            "  Size: " + strf("%.2f", static_cast<double>(stream.body.size()) / 1048576) + " MB\n"
            "✓ Created bookmark: " + bm1 + "\n"
            "\n✓ Full backup completed!\n");

  EXPECT_EQ(neg.method, "POST");
  EXPECT_EQ(neg.target, "/upload");
  EXPECT_EQ(neg.header("Content-Type"), "application/json");
  auto j = nlohmann::json::parse(neg.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "base_snapshot", "client_id", "compressed", "dataset_name",
                                            "estimated_size", "incremental", "timestamp"}));
  EXPECT_EQ(j["api_key"], "secret-key");
  EXPECT_EQ(j["base_snapshot"], "");
  EXPECT_EQ(j["client_id"], "client1");
  EXPECT_EQ(j["compressed"], true);
  EXPECT_EQ(j["dataset_name"], "tank/data");
  EXPECT_EQ(j["incremental"], false);
  // The estimate is what the stream will carry (the dry-run size), not the
  // snapshot's own `used`, which is about zero for a fresh snapshot.
  std::string dry = machine.zfsOk({"send", "-nP", snap1});
  EXPECT_EQ(std::to_string(j["estimated_size"].get<int64_t>()), lastLineAfter(dry, "size\t"));
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));

  EXPECT_EQ(stream.method, "POST");
  EXPECT_EQ(stream.target, "/upload-stream/client1");
  EXPECT_TRUE(stream.chunked);
  EXPECT_TRUE(stream.bodyComplete);
  EXPECT_FALSE(stream.hasHeader("Content-Length"));
  EXPECT_FALSE(stream.hasHeader("Expect"));
  EXPECT_FALSE(stream.hasHeader("X-Base-Snapshot"));
  std::vector<std::pair<std::string, std::string>> xHeaders;
  for (const auto& h : stream.headers) {
    if (h.first.rfind("X-", 0) == 0 || h.first == "Content-Type") xHeaders.push_back(h);
  }
  EXPECT_EQ(xHeaders, (std::vector<std::pair<std::string, std::string>>{
                          {"X-Api-Key", "secret-key"},
                          {"X-Storage-Key", "backup/client1@client1_2025-03-07_14:05:09"},
                          {"X-Dataset-Name", "tank/data"},
                          {"X-Compressed", "true"},
                          {"X-Incremental", "false"},
                          {"Content-Type", "application/octet-stream"}}));
  // The first of the body's LZ4 frames, with its content size.
  EXPECT_EQ(stream.body.substr(0, 6), std::string("\x04\x22\x4d\x18\x6c\x70", 6));
  EXPECT_TRUE(lz4Decompress(stream.body) == streamBytes);
  EXPECT_EQ(machine.bookmarks("tank/data"), std::vector<std::string>{bm1});

  // Second run: incremental from the first run's bookmark.
  machine.writeData("tank/data", "second.bin", 100000, 2);
  r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string snap2 = lastLineAfter(r.out, "✓ Created local snapshot: ");
  EXPECT_NE(r.out.find("→ Found previous backup, doing INCREMENTAL from " + bm1 + "...\n"), std::string::npos) << r.out;
  const std::string done = "\n✓ Incremental backup completed!\n";
  EXPECT_EQ(r.out.substr(r.out.size() - done.size()), done);
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  j = nlohmann::json::parse(reqs[2].body);
  EXPECT_EQ(j["base_snapshot"], bm1);
  EXPECT_EQ(j["incremental"], true);
  EXPECT_EQ(std::to_string(j["estimated_size"].get<int64_t>()),
            lastLineAfter(machine.zfsOk({"send", "-nP", "-i", bm1, snap2}), "size\t"));
  EXPECT_EQ(reqs[3].header("X-Incremental"), "true");
  EXPECT_EQ(reqs[3].header("X-Base-Snapshot"), bm1);
  EXPECT_TRUE(lz4Decompress(reqs[3].body) == machine.zfsOk({"send", "-i", bm1, snap2}));
  EXPECT_EQ(machine.bookmarks("tank/data").size(), 2u);
}

// A run in the same second as the one before takes the next free name
// (backup_TIME-2) instead of failing on the taken one, and its bookmark
// follows it.
TEST_F(Flow, ARunInTheSameSecondGetsAUniqueSnapshotName) {
  acceptAll(server);
  // The names of this second and the next few are taken already, as by
  // runs just before.
  std::time_t t = std::time(nullptr);
  std::vector<std::string> taken;
  for (int i = 0; i < 4; ++i) {
    std::time_t at = t + i;
    std::tm tm{};
    localtime_r(&at, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "backup_%Y-%m-%d_%H:%M:%S", &tm);
    taken.push_back(buf);
    machine.zfsOk({"snapshot", std::string("tank/data@") + buf});
  }
  CommandRun r = machine.floesend({"snap", "--keep-local", "10"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  EXPECT_TRUE(std::regex_match(snap, std::regex(R"(tank/data@backup_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d-2)"))) << r.out;
  EXPECT_NE(std::find(taken.begin(), taken.end(), snap.substr(10, snap.size() - 12)), taken.end()) << r.out;
  EXPECT_EQ(machine.bookmarks("tank/data"), std::vector<std::string>{"tank/data#" + snap.substr(10)});
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
}

// The wrapper fails only `send -nP`, so the real send still works and the run succeeds with the
// snapshot's `used` value as its estimate.
TEST_F(Flow, EstimateFallsBackToUsedWhenTheDryRunFails) {
  acceptAll(server);
  std::string dir = machine.zfsWrapper(
      "nodryrun", "if [ \"$1\" = send ] && [ \"$2\" = -nP ]; then echo 'dry run unsupported' >&2; exit 1; fi\n");
  CommandRun r = machine.floesend({"snap"}, env(), dir);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  std::string used = machine.zfsOk({"get", "-Hp", "-o", "value", "used", snap});
  // The zfs output ends with a newline, so one is added to the number before comparing.
  EXPECT_EQ(std::to_string(nlohmann::json::parse(server.requests().at(0).body)["estimated_size"].get<int64_t>()) + "\n",
            used);
}

TEST_F(Flow, UncompressedBodyIsTheRawSendStream) {
  acceptAll(server);
  // The value is upper case on purpose of the check: it leaves compression off, while the first
  // test, which passes no COMPRESS, gets an LZ4 body.
  CommandRun r = machine.floesend({"snap"}, env({{"COMPRESS", "TRUE"}}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Compressing"), std::string::npos);
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["compressed"], false);
  EXPECT_EQ(reqs[1].header("X-Compressed"), "false");
  EXPECT_TRUE(reqs[1].bodyComplete);
  // Without compression the body must be the send stream byte for byte, with no framing apart from
  // the HTTP chunks that the server has already removed.
  EXPECT_TRUE(reqs[1].body == machine.zfsOk({"send", snap}));
}

TEST_F(Flow, ZstdOnlyWhenTheServerOffersIt) {
  const std::string offering = std::string(kReady).substr(0, sizeof(kReady) - 2) + R"(,"codecs":["lz4","zstd"]})";
  struct Case {
    const char* name;
    std::string negotiation;
    bool zstd;
  } cases[] = {
      {"server offers zstd", offering, true},
      {"server names no codecs", kReady, false},
      {"server offers only lz4", std::string(kReady).substr(0, sizeof(kReady) - 2) + R"(,"codecs":["lz4"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMachine m;
    m.createDataset("tank/data", 300000);
    FakeServer srv;
    srv.route("/upload", [&](const FakeRequest&) { return jsonReply(200, c.negotiation); });
    srv.route("/upload-stream/client1", [](const FakeRequest& r) { return jsonReply(200, uploaded(r.body.size())); });
    CommandRun r = m.floesend({"snap"}, {{"SERVER_URL", srv.url()}, {"COMPRESS", "zstd"}, {"ZSTD_LEVEL", "5"}});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto j = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(j["compressed"], true);
    EXPECT_EQ(j["codec"], "zstd");
    EXPECT_EQ(reqs[1].header("X-Compressed"), "true");
    EXPECT_TRUE(reqs[1].bodyComplete);
    std::string sent = m.zfsOk({"send", snap});
    if (c.zstd) {
      EXPECT_NE(r.out.find("  Compressing with zstd (level 5)...\n"), std::string::npos) << r.out;
      EXPECT_EQ(reqs[1].header("X-Compression"), "zstd");
      auto [rc, decoded] = zstdDecode(reqs[1].body);
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(decoded == sent);
    } else {
      EXPECT_NE(r.out.find("  The server does not accept zstd; using LZ4\n  Compressing with LZ4...\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(reqs[1].hasHeader("X-Compression"));
      EXPECT_TRUE(lz4Decompress(reqs[1].body) == sent);
    }
  }
}

// RAW_SEND: an encrypted dataset goes raw by default (the negotiation says
// "raw": true, the stream X-Raw: true, the body is `zfs send -w` as it is),
// "always" sends any dataset raw, "never" none; an unencrypted dataset's
// upload carries no raw marks at all.
TEST(RawSends, WhenTheClientSendsRawAndWhatItSays) {
  struct Case {
    const char* name;
    bool encrypted;
    const char* rawSend;  // nullptr: unset
    bool raw;
  } cases[] = {
      {"encrypted, auto", true, nullptr, true},   {"encrypted, never", true, "never", false},
      {"plain, auto", false, nullptr, false},     {"plain, always", false, "always", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMachine m;
    if (c.encrypted) {
      writeFile(m.cwd() + "/pass", "a long enough passphrase\n");
      m.zfsOk({"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o",
               "keylocation=file://" + m.cwd() + "/pass", "tank/data"});
      m.writeData("tank/data", "file.bin", 200000, 4);
    } else {
      m.createDataset("tank/data", 200000);
    }
    FakeServer srv;
    acceptAll(srv);
    std::map<std::string, std::string> env = {{"SERVER_URL", srv.url()}};
    if (c.rawSend) env["RAW_SEND"] = c.rawSend;
    CommandRun r = m.floesend({"snap"}, env);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto j = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(j.contains("raw"), c.raw) << reqs[0].body;
    if (c.raw) {
      EXPECT_EQ(j["raw"], true);
      EXPECT_EQ(j["compressed"], false) << "a raw stream goes uncompressed unless COMPRESS asks";
      EXPECT_EQ(reqs[1].header("X-Raw"), "true");
      EXPECT_EQ(reqs[1].header("X-Compressed"), "false");
      EXPECT_TRUE(reqs[1].body == m.zfsOk({"send", "-w", snap}));
    } else {
      EXPECT_FALSE(reqs[1].hasHeader("X-Raw"));
      EXPECT_TRUE(lz4Decompress(reqs[1].body) == m.zfsOk({"send", snap}));
    }
  }
}

TEST_F(Flow, EmptyApiKeyIsSentAsAnEmptyHeader) {
  acceptAll(server);
  CommandRun r = machine.floesend({"snap"}, env({{"API_KEY", ""}}));
  ASSERT_EQ(r.status, 0) << r.out;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["api_key"], "");
  // header() gives the same result for a missing header, so hasHeader is needed to prove that it
  // was sent.
  EXPECT_TRUE(reqs[1].hasHeader("X-Api-Key"));
  EXPECT_EQ(reqs[1].header("X-Api-Key"), "");
}

TEST_F(Flow, RefusalsEndTheRunWithoutBookmark) {
  struct Case {
    const char* name;
    FakeResponse negotiation;
    FakeResponse stream;
    bool streamReadsBody;
    std::string error;
  } cases[] = {
      {"refused negotiation",
       jsonReply(401, R"({"success":false,"message":"Authentication failed"})"),
       {},
       true,
       "Error: failed to send snapshot: upload not authorized: 401 Unauthorized: Authentication failed\n"},
      {"plain-text negotiation refusal",
       {405, "text/plain; charset=utf-8", "Method not allowed\n", {}},
       {},
       true,
       "Error: failed to send snapshot: upload not authorized: 405 Method Not Allowed: Method not allowed\n"},
      {"negotiation answered 200 but not JSON",
       {200, "text/plain; charset=utf-8", "Method not allowed\n", {}},
       {},
       true,
       "Error: failed to send snapshot: failed to decode response: invalid character 'M' looking for beginning of "
       "value\n"},
      {"stream refused before its body is read",
       jsonReply(200, kReady),
       {401, "text/plain; charset=utf-8", "Unauthorized\n", {}},
       false,
       "Error: failed to send snapshot: upload failed with status 401: Unauthorized\n"},
      {"stream stored but reported as failed",
       jsonReply(200, kReady),
       jsonReply(200, R"({"success":false,"message":"disk full"})"),
       true,
       "Error: failed to send snapshot: upload failed: disk full\n"},
      {"stream reply not JSON",
       jsonReply(200, kReady),
       {200, "text/plain", "", {}},
       true,
       "Error: failed to send snapshot: failed to decode response: EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/upload", [&](const FakeRequest&) { return c.negotiation; });
    server.route("/upload-stream/client1", [&](const FakeRequest&) { return c.stream; }, c.streamReadsBody);
    CommandRun r = machine.floesend({"snap"}, env());
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), c.error.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.error.size()), c.error) << r.out;
    EXPECT_EQ(r.out.find("✓ Created bookmark"), std::string::npos);
    EXPECT_TRUE(machine.bookmarks("tank/data").empty());
  }
}

TEST_F(Flow, ReportedSizeInMegabytes) {
  server.route("/upload", [](const FakeRequest&) { return jsonReply(200, kReady); });
  // Reports 5242880 bytes for a dataset of only 300000. As 5242880 / 1048576 is 5, the expected
  // "5.00 MB" can only come from the server's reply, not from a count kept by the client.
  server.route("/upload-stream/client1", [](const FakeRequest&) { return jsonReply(200, uploaded(5242880)); });
  CommandRun r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("✓ Snapshot uploaded successfully!\n  Size: 5.00 MB\n"), std::string::npos) << r.out;
}

// A first good run provides the bookmark that the failing runs start from. Each failure must leave
// that bookmark as the only one, so that the last run can still build on it.
TEST_F(Flow, SendFailingPartWayCutsTheBodyAndLeavesTheBaseUnchanged) {
  acceptAll(server);
  CommandRun r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bm1 = machine.bookmarks("tank/data").at(0);

  // The wrapper lets the dry run through, so the negotiation succeeds and the failure comes in the
  // middle of the upload. The real send stops after 100000 bytes.
  std::string failing = machine.failingSendWrapper(100000);
  for (const char* compress : {"true", "false"}) {
    SCOPED_TRACE(compress);
    // Each pass adds a 400000-byte file, well above the cut, so that the incremental stream is
    // long enough to be interrupted. The name differs per pass, because rewriting the same content
    // would add nothing new.
    machine.writeData("tank/data", std::string("more-") + compress, 400000, 3);
    size_t before = server.requests().size();
    r = machine.floesend({"snap"}, env({{"COMPRESS", compress}}), failing);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("→ Found previous backup, doing INCREMENTAL from " + bm1), std::string::npos) << r.out;
    // rfind picks the last error in the output and the comparison runs to its end, so nothing may
    // be printed after it. The text names the failing zfs command, not the HTTP request that broke
    // off with it.
    EXPECT_EQ(r.out.substr(r.out.rfind("Error: ")),
              "Error: failed to send incremental: zfs send failed: exit status 1\n");
    // The client can exit before the server's worker notices the cut and records the request, so
    // the log must be awaited. A pass adds two entries: with 2 before it, the test waits for 4 and
    // the cut stream is at index 3.
    ASSERT_TRUE(server.waitForRequests(before + 2));
    FakeRequest cut = server.requests()[before + 1];
    EXPECT_EQ(cut.target, "/upload-stream/client1");
    EXPECT_TRUE(cut.chunked);
    EXPECT_FALSE(cut.bodyComplete) << "a failed send must not end the body like a complete stream";
    // The server adds only whole chunks to the body, so this means that at least one complete
    // chunk arrived before the cut.
    EXPECT_GT(cut.body.size(), 0u);
    EXPECT_EQ(machine.bookmarks("tank/data"), std::vector<std::string>{bm1});
  }

  // The next good run is incremental from the older bookmark.
  r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("doing INCREMENTAL from " + bm1 + "...\n"), std::string::npos) << r.out;
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  FakeRequest last = server.requests().back();
  // The stream has to cover everything since the older bookmark, including the files written
  // before both failed runs.
  EXPECT_TRUE(lz4Decompress(last.body) == machine.zfsOk({"send", "-i", bm1, snap}));
}

TEST_F(Flow, BookmarkBaseIsOnlyThisProgramsOwnOfTheDataset) {
  acceptAll(server);
  CommandRun r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bm1 = machine.bookmarks("tank/data").at(0);
  std::string snap1 = bm1;
  // Turns the bookmark's name back into its snapshot's name, which the bookmark command below
  // needs as its source.
  snap1[snap1.find('#')] = '@';
  // A descendant's bookmark and a foreign bookmark both sort after ours.
  machine.createDataset("tank/data/child", 1000);
  machine.zfsOk({"snapshot", "tank/data/child@x"});
  // Has the program's own name pattern with a date later than any real run, but belongs to the
  // child dataset. A recursive listing of tank/data that is not filtered by dataset would choose
  // it.
  machine.zfsOk({"bookmark", "tank/data/child@x", "tank/data/child#backup_9999-01-01_00:00:00"});
  // Belongs to the right dataset but lacks the "backup_" prefix. It marks the same snapshot as
  // ours, so a stream based on it would be just as valid; only the printed name reveals a wrong
  // choice.
  machine.zfsOk({"bookmark", snap1, "tank/data#zz-other-tool"});
  r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("doing INCREMENTAL from " + bm1 + "...\n"), std::string::npos) << r.out;
}

TEST_F(Flow, FailingBookmarkIsOnlyAWarning) {
  acceptAll(server);
  // A zfs whose bookmark command fails.
  std::string dir = machine.zfsWrapper(
      "nobookmark",
      "if [ \"$1\" = bookmark ]; then echo \"cannot create bookmark '$3': out of space\" >&2; exit 1; fi\n");
  CommandRun r = machine.floesend({"snap"}, env(), dir);
  // The upload itself succeeded, so the exit status stays 0 although no bookmark was made.
  ASSERT_EQ(r.status, 0) << r.out;
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  std::string bm = "tank/data#" + snap.substr(snap.find('@') + 1);
  // The three newlines are the one ending zfs's message, the one ending the warning line and the
  // one that starts the completion text.
  EXPECT_NE(r.out.find("Warning: failed to create bookmark: failed to create bookmark: exit status 1: cannot create "
                       "bookmark '" + bm + "': out of space\n\n\n✓ Full backup completed!\n"),
            std::string::npos)
      << r.out;
  // Nothing marks the upload, so the next run is full again.
  r = machine.floesend({"snap"}, env());
  EXPECT_NE(r.out.find("→ No previous backup found, doing FULL backup...\n"), std::string::npos) << r.out;
}

TEST_F(Flow, UnusualClientIdAndHeaderValues) {
  // The server's upload path carries the client id as it is; the client
  // sends it percent-encoded.
  server.route("/upload", [](const FakeRequest&) {
    return jsonReply(200, R"({"success":true,"message":"","upload_url":"/upload-stream/my client%1","upload_method":"s3","storage_key":"my client%1/tank/data_x.zfs.lz4"})");
  });
  server.fallback([](const FakeRequest& r) { return jsonReply(200, uploaded(r.body.size())); });
  CommandRun r = machine.floesend({"snap"}, env({{"CLIENT_ID", "my client%1"}}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(server.requests().back().target, "/upload-stream/my%20client%251");
  EXPECT_EQ(nlohmann::json::parse(server.requests().front().body)["client_id"], "my client%1");

  // A value that would break the header block is refused before anything is sent.
  size_t before = server.requests().size();
  r = machine.floesend({"snap"}, env({{"API_KEY", "key\r\nX-Injected: 1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(r.out.rfind("Error: ")),
            "Error: failed to send incremental: failed to request upload: invalid value for header X-API-Key\n");
  EXPECT_EQ(server.requests().size(), before);  // not even the negotiation
}

TEST_F(Flow, ServerUnreachable) {
  std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  // (Retries off: how a failed connection reads is the point here.)
  CommandRun r = machine.floesend({"snap"}, {{"SERVER_URL", url + "/"}, {"RETRY_MAX_TIME", "0"}});
  EXPECT_EQ(r.status, 1);
  std::string expect = "Error: failed to send snapshot: failed to request upload: Post \"" + url + "/upload\": ";
  EXPECT_EQ(r.out.substr(r.out.rfind("Error: "), expect.size()), expect) << r.out;
}

// A busy server (503, with or without Retry-After) or one that cannot be
// reached is tried again, negotiation first (a storage key serves one stream
// only), each wait printed, within RETRY_MAX_TIME; other refusals are final.
TEST(Retries, BusyOrUnreachableServersAreTriedAgain) {
  const std::string busy = R"({"success":false,"message":"Too many uploads in progress, retry later"})";
  struct Case {
    const char* name;
    int busyNegotiations;  // answered 503 before the first that authorizes
    int busyStreams;       // streams answered 503 (each after a fresh negotiation)
    const char* retryAfter;
    std::map<std::string, std::string> env;
    int status;  // floesend's exit
    int waits;   // "retrying in" lines
  } cases[] = {
      {"negotiation busy twice, Retry-After 1", 2, 0, "1", {}, 0, 2},
      {"stream busy once, no Retry-After", 0, 1, nullptr, {}, 0, 1},
      {"busy, retries off", 1, 0, "1", {{"RETRY_MAX_TIME", "0"}}, 1, 0},
      {"busy for longer than RETRY_MAX_TIME", 100, 0, nullptr, {{"RETRY_MAX_TIME", "3s"}}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMachine m;
    m.createDataset("tank/data", 300000);
    FakeServer srv;
    int negotiations = 0, streams = 0;
    srv.route("/upload", [&](const FakeRequest&) {
      FakeResponse r = negotiations < c.busyNegotiations ? jsonReply(503, busy) : jsonReply(200, kReady);
      // Each negotiation hands out a key of its own.
      std::string n = std::to_string(negotiations++);
      if (r.status == 200) r.body.replace(r.body.find("14:05:09"), 8, "14:05:0" + n.substr(n.size() - 1));
      if (c.retryAfter && r.status == 503) r.headers.push_back({"Retry-After", c.retryAfter});
      return r;
    });
    srv.route("/upload-stream/client1", [&](const FakeRequest& r) {
      if (streams++ < c.busyStreams)
        return FakeResponse{503, "text/plain", "Too many uploads in progress, retry later\n", {}};
      return jsonReply(200, uploaded(r.body.size()));
    });
    std::map<std::string, std::string> env = c.env;
    env["SERVER_URL"] = srv.url();
    CommandRun r = m.floesend({"snap"}, env);
    EXPECT_EQ(r.status, c.status) << r.out;
    size_t waits = 0;
    const std::string wait = "→ Server busy (503: Too many uploads in progress, retry later); retrying in ";
    for (size_t pos = 0; (pos = r.out.find(wait, pos)) != std::string::npos; ++pos) {
      ++waits;
      // Never sooner than the server asked.
      double secs = std::stod(r.out.substr(pos + wait.size()));
      if (c.retryAfter) {
        EXPECT_GE(secs, 1.0) << r.out;
      }
    }
    if (c.waits >= 0) {
      EXPECT_EQ(waits, static_cast<size_t>(c.waits)) << r.out;
    } else {
      EXPECT_GE(waits, 1u) << r.out;
    }
    if (c.status == 0) {
      // Every stream went out under the key of the negotiation just before it.
      auto reqs = srv.requests();
      std::string lastKey;
      for (const auto& q : reqs) {
        if (q.target == "/upload") {
          lastKey.clear();
          auto j = nlohmann::json::parse(q.body);
          EXPECT_EQ(j["dataset_name"], "tank/data");
        } else {
          EXPECT_EQ(lastKey, "") << "two streams on one negotiation";
          lastKey = q.header("X-Storage-Key");
        }
      }
      EXPECT_EQ(negotiations, c.busyNegotiations + c.busyStreams + 1);
      EXPECT_FALSE(m.bookmarks("tank/data").empty());
    } else {
      EXPECT_NE(r.out.find("Error: failed to send snapshot: upload not authorized: "), std::string::npos) << r.out;
      EXPECT_TRUE(m.bookmarks("tank/data").empty());
    }
  }

  // Nobody listening: tried again, then the connection failure is the error.
  ClientMachine m;
  m.createDataset("tank/data", 1000);
  std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  CommandRun r = m.floesend({"snap"}, {{"SERVER_URL", url}, {"RETRY_MAX_TIME", "2s"}, {"RETRY_MAX_WAIT", "500ms"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("→ Server unreachable (failed to request upload: Post \"" + url + "/upload\": "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("); retrying in 0."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error: failed to send snapshot: failed to request upload: Post \"" + url + "/upload\": "),
            std::string::npos)
      << r.out;
}

// A peer that keeps the connection open but stops taking the upload, or
// stops sending a download or an answer: floesend gives up after
// TRANSFER_STALL_TIMEOUT saying which side stopped, stops its zfs send, and
// the next run is not held up by its lock.
TEST(Stalls, APeerThatStopsEndsTheRunWithinTheTimeout) {
  ClientMachine m;
  m.createDataset("tank/data", 24u << 20, 7);  // more than the sockets buffer
  FakeServer srv;
  srv.route("/upload", [](const FakeRequest&) { return jsonReply(200, kReady); });
  srv.stallingRoute("/upload-stream/client1", [](const FakeRequest&) { return jsonReply(200, "{}"); }, std::nullopt);
  std::string pidFile = m.cwd() + "/send.pid";
  std::string wrapper = m.zfsWrapper(
      "pid-zfs", "if [ \"$1\" = send ] && [ \"$2\" != -nP ]; then echo $$ > " + pidFile + "; fi\n");
  std::map<std::string, std::string> env = {
      {"SERVER_URL", srv.url()}, {"COMPRESS", "false"}, {"TRANSFER_STALL_TIMEOUT", "2s"}};
  CommandRun r = m.floesend({"snap"}, env, wrapper);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string why = "Error: failed to send snapshot: failed to upload: Post \"" + srv.url() +
                          "/upload-stream/client1\": the server stopped taking data: nothing moved for 2s "
                          "(TRANSFER_STALL_TIMEOUT)\n";
  EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
  // The send was stopped, not left behind.
  std::string pid = readFile(pidFile);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "zfs send " << pid << " still runs";
  // The lock went with the run.
  FakeServer good;
  acceptAll(good);
  r = m.floesend({"snap"}, {{"SERVER_URL", good.url()}});
  EXPECT_EQ(r.status, 0) << r.out;

  // Restores: a download that stops part-way, and a plan that never comes.
  FakeServer restoreSrv;
  restoreSrv.route("/restore-plan/client1", [](const FakeRequest&) {
    return jsonReply(
        200, R"({"success":true,"snapshot_id":"s1","dataset":"tank/data","streams":[{"storage_key":"s1",)"
             R"("codec":"none","incremental":false,"download_url":"/download?client_id=client1&snapshot_id=s1"}]})");
  });
  restoreSrv.stallingRoute("/download", [](const FakeRequest&) {
    return FakeResponse{200, "application/octet-stream", std::string(2u << 20, 'x'), {}};
  }, 100000);
  r = m.floesend({"restore", "latest", "tank/restored"},
                 {{"SERVER_URL", restoreSrv.url()}, {"TRANSFER_STALL_TIMEOUT", "2s"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Error: restore failed: stream 1 of 1 (s1, full): download failed: Get \"" + restoreSrv.url() +
                       "/download?client_id=client1&snapshot_id=s1\": the server stopped sending data: nothing moved "
                       "for 2s (TRANSFER_STALL_TIMEOUT); nothing was received into tank/restored\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(m.zfs({"get", "guid", "tank/restored"}).status, 0);
  FakeServer mute;
  mute.stallingRoute("/restore-plan/client1", [](const FakeRequest&) { return jsonReply(200, "{}"); }, std::nullopt);
  r = m.floesend({"restore", "latest", "tank/restored"},
                 {{"SERVER_URL", mute.url()}, {"TRANSFER_STALL_TIMEOUT", "1s"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Error: restore failed: failed to get the restore plan: Get \"" + mute.url() +
                       "/restore-plan/client1?snapshot=latest&dataset=tank%2Fdata\": the server stopped answering: "
                       "nothing moved for 1s (TRANSFER_STALL_TIMEOUT)\n"),
            std::string::npos)
      << r.out;
}

// ---- status ----

class StatusQuery : public ::testing::Test {
 protected:
  // Runs the status command. An entry for SERVER_URL in `env` wins over the fixture's server, and
  // this fixture creates no dataset, so the command has to work without one.
  CommandRun status(std::map<std::string, std::string> env) {
    env.emplace("SERVER_URL", server.url());
    return machine.floesend({"status"}, env);
  }
  ClientMachine machine;
  FakeServer server;
};

TEST_F(StatusQuery, PrintsTheFourLines) {
  server.route("/status", [](const FakeRequest&) {
    // 1610612736 / 1073741824 gives 1.50 and 10737418240 / 1073741824 gives 10.00, while
    // `percent_used` agrees with their ratio. The snapshot list is in the reply but must not
    // appear in the output.
    return jsonReply(200, R"({"success":true,"total_snapshots":3,"used_bytes":1610612736,"max_bytes":10737418240,)"
                          R"("percent_used":15,"snapshots":[{"snapshot_id":"x"}],"storage_type":"local"})");
  });
  CommandRun r = status({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\n=== Server Status ===\n"
            "Storage Type: local\n"
            "Total Snapshots: 3\n"
            "Used: 1.50 GB / 10.00 GB (15.0%)\n");
}

TEST_F(StatusQuery, QueryValuesReachTheServerIntactAndRedirectsAreFollowed) {
  std::string seenTarget, seenKey;
  server.route("/status", [&](const FakeRequest& r) {
    seenTarget = r.target;
    seenKey = r.header("X-API-Key");
    return jsonReply(200, R"({"success":true,"total_snapshots":0,"used_bytes":0,"max_bytes":1,"percent_used":0,"storage_type":"s3"})");
  });
  // What a path-cleaning server does with "//status".
  server.fallback([](const FakeRequest& r) {
    FakeResponse resp{301, "text/html", "", {}};
    std::string t = r.target;
    while (t.rfind("//", 0) == 0) t.erase(0, 1);
    resp.headers.push_back({"Location", t});
    return resp;
  });
  CommandRun r = status({{"SERVER_URL", server.url() + "/"}, {"CLIENT_ID", "a b"}, {"API_KEY", "k&+#% =/é"}});
  EXPECT_EQ(r.status, 0) << r.out;
  // The key only in its header, never in the URL.
  EXPECT_EQ(seenTarget, "/status?client_id=a+b");
  EXPECT_EQ(seenKey, "k&+#% =/é");
  EXPECT_NE(r.out.find("Storage Type: s3\n"), std::string::npos);
}

TEST_F(StatusQuery, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    FakeResponse reply;
    std::string out;
  } cases[] = {
      {"wrong key",
       jsonReply(401, R"({"success":false,"total_snapshots":0,"used_bytes":0,"max_bytes":0,"percent_used":0,)"
                      R"("snapshots":null,"storage_type":""})"),
       "Error: status check failed: 401 Unauthorized\n"},
      {"wrong key, with the server's reason", jsonReply(401, R"({"success":false,"message":"Authentication failed"})"),
       "Error: status check failed: 401 Unauthorized: Authentication failed\n"},
      {"empty body", jsonReply(200, ""), "Error: failed to decode status: EOF\n"},
      {"plain text",
       {500, "text/plain", "Not found\n", {}},
       "Error: status check failed: 500 Internal Server Error: Not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/status", [&](const FakeRequest&) { return c.reply; });
    CommandRun r = status({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}


// When the server no longer holds the base (told at negotiation, or found
// from the stream at the upload), the run sends the snapshot it just made as
// a full stream and reports a full backup.
TEST_F(Flow, SendsAFullWhenTheServerNeedsOne) {
  // The fixture's server is used only for this first run, which creates the bookmark. Each case
  // below has its own server, so its request log starts empty.
  acceptAll(server);
  ASSERT_EQ(machine.floesend({"snap"}, env()).status, 0);
  std::string bm1 = machine.bookmarks("tank/data").at(0);
  // The guid is read from the bookmark itself, to be compared with the `base_guid` that the client
  // sends.
  std::string guid1 = lastLineAfter(machine.zfsOk({"get", "-Hp", "-o", "value", "guid", bm1}), "");

  struct Case {
    const char* name;
    bool toldAtNegotiation;  // else: the first stream is refused with 409
  } cases[] = {{"full_required at negotiation", true}, {"409 at the upload", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s;
    int streams = 0;
    s.route("/upload", [&](const FakeRequest&) {
      if (!c.toldAtNegotiation) return jsonReply(200, kReady);
      // Inserts the fields before the last character, the closing brace, so that {"a":1} would
      // become {"a":1,"full_required":true} and stay valid JSON.
      return jsonReply(200, std::string(kReady).insert(std::string(kReady).size() - 1,
                                                       R"(,"full_required":true,"full_required_reason":"base gone")"));
    });
    s.route("/upload-stream/client1", [&](const FakeRequest& r) {
      // Refuses only the first stream; the counter lets the second one through. The route reads
      // bodies, so the 409 comes after the whole incremental stream has arrived.
      if (!c.toldAtNegotiation && streams++ == 0) {
        return FakeResponse{409, "text/plain", "A full backup is needed\n", {}};
      }
      return jsonReply(200, uploaded(r.body.size()));
    });
    machine.writeData("tank/data", std::string("more-") + (c.toldAtNegotiation ? "a" : "b"), 5000, 3);
    // Passes the URL directly, because env() would point the run at the fixture's server.
    CommandRun r = machine.floesend({"snap"}, {{"SERVER_URL", s.url()}});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
    EXPECT_NE(r.out.find("FULL backup"), std::string::npos) << r.out;
    // The run started as an incremental but must report what was actually stored.
    const std::string done = "\n✓ Full backup completed!\n";
    EXPECT_EQ(r.out.substr(r.out.size() - done.size()), done);

    auto reqs = s.requests();
    auto neg = nlohmann::json::parse(reqs.at(0).body);
    // Both cases begin by offering an incremental from the latest bookmark; the switch to a full
    // comes only after the server's answer.
    EXPECT_EQ(neg["base_guid"], guid1);
    EXPECT_EQ(neg["incremental"], true);
    EXPECT_TRUE(neg.contains("full_estimated_size"));
    const FakeRequest& last = reqs.back();
    EXPECT_EQ(last.target, "/upload-stream/client1");
    EXPECT_EQ(last.header("X-Incremental"), "false");
    EXPECT_FALSE(last.hasHeader("X-Base-Snapshot"));
    // The full stream must be of the snapshot this run created at its start, not of a second one
    // made for the retry.
    EXPECT_TRUE(lz4Decompress(last.body) == machine.zfsOk({"send", snap}));
    if (!c.toldAtNegotiation) {
      ASSERT_EQ(reqs.size(), 4u);  // negotiation, refused stream, negotiation as a full, full stream
      EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["incremental"], false);
      EXPECT_NE(r.out.find("A full backup is needed"), std::string::npos) << r.out;
    }
    // A successful full run also leaves a bookmark, and the next case starts from that one, so the
    // expected base moves on with it.
    bm1 = machine.bookmarks("tank/data").back();
    guid1 = lastLineAfter(machine.zfsOk({"get", "-Hp", "-o", "value", "guid", bm1}), "");
  }
}

}  // namespace
}  // namespace floe::testing
