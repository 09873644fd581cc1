// A throw-away `zfs` shell script first on PATH, for forcing outputs, exit
// codes and signals the stand-in never produces. Every call appends its
// arguments as one line to calls().
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/harness.h"

namespace floe::testing {

// Sets an environment variable for the test's lifetime (children inherit it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class FakeTool {
 public:
  // `body` is bash run after the call was logged; $D is the tool's folder.
  explicit FakeTool(const std::string& body, const std::string& name = "zfs")
      : path_(dir_.file(name)),
        pathEnv_("PATH", dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    writeFile(path_, "#!/bin/bash\nD='" + dir_.path() + "'\nprintf '%s\\n' \"$*\" >> \"$D/calls\"\n" + body + "\n");
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string calls() const { return readFile(dir_.file("calls")); }

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv pathEnv_;
};

}  // namespace floe::testing
