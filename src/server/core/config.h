// The server's settings, read once from the environment (after loading .env
// from the working directory) and never changed afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace floe {

struct Config {
  bool S3Enabled = false;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3Endpoint;
  std::string S3BucketName;
  bool S3UseSSL = true;
  std::string DatabasePath;
  std::string Port;
  std::string DefaultAdminPassword;  // seeds the first administrator; "" seeds none
  std::string DefaultClientAPIKey;   // seeds the first client; "" seeds none
  // Incremental streams a chain may hold before negotiation asks for a new
  // full (MAX_CHAIN_LENGTH; 0 = no limit).
  int64_t MaxChainLength = 30;
  // How long a storage key handed out by negotiation can be used for its
  // upload (UPLOAD_KEY_TTL_SECONDS).
  int64_t UploadKeyTTLSeconds = 3600;
};

// Loads ".env" into the process environment, then reads the variables. Cannot fail.
Config LoadConfig();

}  // namespace floe
