#include "client/config.h"

#include "common/env.h"

namespace floe::client {

Config LoadConfig() {
  loadEnvFile(".env");
  Config c;
  c.ClientID = getEnvOr("CLIENT_ID", "client1");
  c.APIKey = getEnv("API_KEY");
  c.ServerURL = getEnvOr("SERVER_URL", kDefaultServerURL);
  c.LocalDataset = getEnvOr("LOCAL_DATASET", "tank/data");
  std::string compress = getEnv("COMPRESS");
  c.Compress = compress.empty() || compress == "true";
  return c;
}

}  // namespace floe::client
