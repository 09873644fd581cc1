#include "common/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/strings.h"

namespace floe {

namespace {

// Longest line, in bytes before its line feed, that the loader reads; at the
// first longer line it stops, keeping what the lines before it set.
constexpr size_t kMaxLineBytes = 65535;

void applyLine(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(trimSpace(line.substr(0, eq)));
  std::string_view value = trimSpace(line.substr(eq + 1));
  // A leading quote takes the last byte with it, whatever that byte is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  // Names and values the environment cannot hold are passed over.
  if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string_view::npos) return;
  if (!getEnv(key.c_str()).empty()) return;
  ::setenv(key.c_str(), std::string(value).c_str(), 1);
}

}  // namespace

void loadEnvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string line;
  char buf[8192];
  bool stop = false;
  while (!stop) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: what was read stays applied
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (line.size() + part.size() > kMaxLineBytes) {
        stop = true;
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      applyLine(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line needs no line feed.
  if (!stop && !line.empty()) applyLine(line);
  ::close(fd);
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string getEnvOr(const char* name, const char* fallback) {
  std::string v = getEnv(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace floe
