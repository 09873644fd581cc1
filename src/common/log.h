// The one plain logger of the server: every line goes to standard error with
// the local date and time ("2024/03/01 14:05:09 ") in front.
#pragma once

#include <string_view>

namespace floe::log {

void line(std::string_view message);
// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace floe::log
