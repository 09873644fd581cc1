// A running floekeep with a database the test can shape directly, and the
// stand-in zfs roots of a "client machine" and of the server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/db/database.h"
#include "support/harness.h"

namespace floe::testing {

// Runs the stand-in zfs with the given state root; returns exit status, fills out/err.
int runZfs(const std::string& root, const std::vector<std::string>& args, std::string* out = nullptr,
           std::string* err = nullptr, const std::string& stdinData = "");

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server; extra environment on top of the test defaults.
  // `caFile`: the server speaks HTTPS with a certificate that CA signed.
  void startServer(std::map<std::string, std::string> env = {}, const std::string& caFile = "");
  Database& db() { return *db_; }
  std::string url(const std::string& path) const { return server_->url(path); }
  std::string serverZfsRoot() const { return work_.path() + "/zfs-root"; }
  std::string clientZfsRoot() const { return clientRoot_.path(); }

  // A client with a known key.
  void addClient(const std::string& id, const std::string& key, int64_t quota, const std::string& storageType,
                 const std::string& dataset = "tank/backups", bool enabled = true);
  // A snapshot record written straight into the database.
  void addRecord(const std::string& clientID, const std::string& key, int64_t size, const std::string& storageType,
                 int secondsAgo);

  // Negotiates an upload as floesend does and returns the storage key handed
  // out ("" when refused); the receiver takes no other key.
  std::string negotiate(const std::string& clientID, const std::string& apiKey, bool incremental = false,
                        bool compressed = false, const std::string& datasetName = "pool/src");

  // A full (or incremental from `base`) send stream of a fresh snapshot of
  // pool/src on the client machine, holding `content` in one file.
  std::string makeStream(const std::string& snapName, const std::string& content, const std::string& base = "");

  // The 312-byte BEGIN record a send stream opens with, for bodies that only
  // need to pass as a stream (the object store does not look further).
  // `data` as one LZ4 frame, made by the lz4 tool (what floesend sends decodes the same way).
  static std::string lz4Compress(const std::string& data);

  static std::string beginRecord(uint64_t toguid, uint64_t fromguid = 0, const std::string& toname = "pool/src@s");

  TempDir work_;
  TempDir clientRoot_;
  std::unique_ptr<FloekeepServer> server_;
  std::unique_ptr<Database> db_;
};

}  // namespace floe::testing
