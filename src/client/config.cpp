#include "client/config.h"

#include "common/env.h"

namespace floe::client {

namespace {

std::string settingOr(const char* name, const char* fallback) {
  std::string v = getEnv(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

Config LoadConfig() {
  loadEnvFile(".env");
  Config c;
  c.ClientID = settingOr("CLIENT_ID", "client1");
  c.APIKey = getEnv("API_KEY");
  c.ServerURL = settingOr("SERVER_URL", kDefaultServerURL);
  c.LocalDataset = settingOr("LOCAL_DATASET", "tank/data");
  std::string compress = getEnv("COMPRESS");
  c.Compress = compress.empty() || compress == "true";
  return c;
}

}  // namespace floe::client
