// Command-line plumbing of the stand-in: options, usage texts, the commands.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "standin.h"

namespace standin {

// getopt-like: options may be clustered and interleaved with operands; "--" ends them.
struct Options {
  std::vector<std::pair<char, std::string>> opts;  // in order given
  std::vector<std::string> operands;
  bool has(char c) const;
  std::vector<std::string> all(char c) const;
};

// `letters` lists option letters; a letter followed by ':' takes an argument.
Options parseOptions(const std::string& command, const std::vector<std::string>& args, const std::string& letters);

std::string usageText(const std::string& command);
[[noreturn]] void usageFail(const std::string& command, const std::string& message = "");

int cmdGet(const std::vector<std::string>& args);
int cmdList(const std::vector<std::string>& args);
int cmdCreate(const std::vector<std::string>& args);
int cmdSnapshot(const std::vector<std::string>& args);
int cmdBookmark(const std::vector<std::string>& args);
int cmdDestroy(const std::vector<std::string>& args);
int cmdSet(const std::vector<std::string>& args);
int cmdInherit(const std::vector<std::string>& args);
int cmdLoadKey(const std::vector<std::string>& args);
int cmdUnloadKey(const std::vector<std::string>& args);
int cmdMount(const std::vector<std::string>& args);
int cmdUnmount(const std::vector<std::string>& args);
int cmdRollback(const std::vector<std::string>& args);
int cmdSend(const std::vector<std::string>& args);
int cmdReceive(const std::vector<std::string>& args);
int cmdStandinPool(const std::vector<std::string>& args);
int cmdStandinPath(const std::vector<std::string>& args);
int cmdStandinDigest(const std::vector<std::string>& args);

// Properties shown by `get` for one object.
struct PropLine {
  std::string name, value, human, source;
};
std::vector<PropLine> allProperties(State& st, const std::string& object);
bool knownNativeProperty(const std::string& name);
bool validUserProperty(const std::string& name);
// Names of 256 bytes or more and values of 8192 bytes or more are refused (the kernel's ZAP limits).
constexpr size_t kMaxUserPropName = 256;
constexpr size_t kMaxUserPropValue = 8192;
// "" or the reason a user property of that name and value cannot be set, as the real tool words it.
std::string userPropertyProblem(const std::string& name, const std::string& value);
bool readOnlyProperty(const std::string& name);

}  // namespace standin
