// The .env file format shared by both programs.
#pragma once

#include <string>

namespace floe {

// Loads KEY=VALUE lines into the process environment; a variable that already
// holds a non-empty value wins. Every problem is passed over silently. Time
// grows with the file's length only. Replaces the process environment, so it
// runs at start-up before any other thread exists.
void loadEnvFile(const std::string& path);

// The variable's value, or "" when unset.
std::string getEnv(const char* name);
// The variable's value; an unset and an empty variable both give the fallback.
std::string getEnvOr(const char* name, const char* fallback);

}  // namespace floe
