// Small text helpers shared by both programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace floe {

// printf-style formatting into a std::string (g++ 12 has no std::format).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A double-quoted text with escapes, as a "%q" verb prints it: \" \\ \n \t,
// other control bytes and invalid UTF-8 as \xNN, printable Unicode kept.
std::string quote(std::string_view s);

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);

bool equalFold(std::string_view a, std::string_view b);  // ASCII letter case ignored
std::string toLower(std::string_view s);

}  // namespace floe
