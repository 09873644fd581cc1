#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace floe::log {

void line(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line, so that lines of concurrent threads never interleave.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  line(message);
  std::exit(1);
}

}  // namespace floe::log
