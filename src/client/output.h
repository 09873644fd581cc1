// Everything floesend prints goes to standard output through here, so that a
// live progress line (shown only on a terminal) is cleared before any fixed
// line and never mixes with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace floe::client::out {

// Writes the text as it is (callers include the line breaks) and flushes.
void print(std::string_view text);

// True when standard output is a terminal; only then progress is drawn.
bool interactive();

// Live transfer progress; a no-op unless interactive(). Redraws at most a
// few times a second.
class Progress {
 public:
  // `verb` leads the line: "Sent 1.2 MiB  …", "Received 1.2 MiB  …"; with a
  // bandwidth limit (bytes per second) the line names it beside the rate.
  explicit Progress(const char* verb = "Sent", int64_t limit = 0);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(uint64_t bytesSent);
  void clear();

 private:
  bool enabled_;
  const char* verb_;
  int64_t limit_;
  int64_t startNanos_;
  int64_t lastDrawNanos_ = 0;
};

}  // namespace floe::client::out
