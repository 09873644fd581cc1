#include "common/env.h"

#include <cstdlib>

namespace floe {

void loadEnvFile(const std::string& path) {}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace floe
