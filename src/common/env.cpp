#include "common/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/strings.h"

extern char** environ;

namespace floe {

namespace {

// Longest line, in bytes before its line feed, that the loader reads; at the
// first longer line it stops, keeping what the lines before it set.
constexpr size_t kMaxLineBytes = 65535;

// The environment as the loader sees it while it reads the file: one lookup
// per line instead of the C library's scan of the whole environment, which
// made a long file quadratic. The result is installed once at the end.
class EnvEdit {
 public:
  EnvEdit() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      // getenv finds the first entry of a name; so does this.
      if (index_.emplace(name, entries_.size()).second) {
        values_.push_back(eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1)));
      } else {
        values_.push_back({});
      }
      entries_.push_back(*e);
    }
  }

  bool isEmpty(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() || values_[it->second].empty();
  }

  void set(const std::string& key, std::string_view value) {
    std::string& entry = strings().emplace_back(key);
    entry += '=';
    entry.append(value);
    auto [it, fresh] = index_.emplace(key, entries_.size());
    if (fresh) {
      entries_.push_back(entry.data());
      values_.emplace_back(value);
    } else {
      entries_[it->second] = entry.data();
      values_[it->second] = std::string(value);
    }
    changed_ = true;
  }

  // Replaces the process environment by the edited one. The texts and the
  // array stay for the life of the process, as the environment's must.
  void install() {
    if (!changed_) return;
    std::vector<char*>& array = arrays().emplace_back(std::move(entries_));
    array.push_back(nullptr);
    environ = array.data();
  }

 private:
  static std::deque<std::string>& strings() {
    static auto* s = new std::deque<std::string>();
    return *s;
  }
  static std::deque<std::vector<char*>>& arrays() {
    static auto* a = new std::deque<std::vector<char*>>();
    return *a;
  }

  std::unordered_map<std::string, size_t> index_;
  std::vector<char*> entries_;
  std::vector<std::string> values_;
  bool changed_ = false;
};

void applyLine(std::string_view raw, EnvEdit& env) {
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
  if (!env.isEmpty(key)) return;
  env.set(key, value);
}

}  // namespace

void loadEnvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  EnvEdit env;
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
      applyLine(line, env);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line needs no line feed.
  if (!stop && !line.empty()) applyLine(line, env);
  ::close(fd);
  env.install();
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
