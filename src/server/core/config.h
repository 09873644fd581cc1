// The server's settings, read once from the environment (after loading .env
// from the working directory) and never changed afterwards.
#pragma once

#include <string>

namespace floe {

struct Config {
  bool S3Enabled = false;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3Endpoint;
  std::string S3BucketName;
  bool S3UseSSL = true;
  std::string S3CAFile;  // CA bundle for a private store's certificate; "" trusts the system's
  std::string S3Region;  // signing region; "" asks the store where the bucket is
  std::string DatabasePath;
  std::string Port;
  std::string DefaultAdminPassword;  // seeds the first administrator; "" seeds none
  std::string DefaultClientAPIKey;   // seeds the first client; "" seeds none
  // /metrics: served on the main port only with this bearer token; "" keeps
  // it off there.
  std::string MetricsToken;
  // "host:port" of a listener that serves /metrics alone; "" for none.
  std::string MetricsListen;
};

// Loads `envFile` (".env" unless --config named another) into the process
// environment, then reads the variables. Cannot fail.
Config LoadConfig(const std::string& envFile = ".env");

}  // namespace floe
