#include "client/config.h"

#include "common/env.h"

namespace floe::client {

Config LoadConfig(const std::string& envFile) {
  loadEnvFile(envFile);
  Config c;
  c.ClientID = getEnvOr("CLIENT_ID", "client1");
  c.APIKey = getEnv("API_KEY");
  c.ServerURL = getEnvOr("SERVER_URL", kDefaultServerURL);
  c.LocalDataset = getEnvOr("LOCAL_DATASET", "tank/data");
  std::string compress = getEnv("COMPRESS");
  c.Compress = compress.empty() || compress == "true";
  c.LockDir = getEnv("LOCK_DIR");
  return c;
}

}  // namespace floe::client
