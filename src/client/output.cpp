#include "client/output.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/strings.h"

namespace floe::client::out {

namespace {

// Set while a progress line stands on the terminal without a line break.
bool progressShown = false;

int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void clearProgressLine() {
  if (!progressShown) return;
  std::fputs("\r\033[K", stdout);
  progressShown = false;
}

std::string humanBytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The bound on u keeps the index inside units: 1536 gives "1.5 KiB", while 2048 TiB stays
  // "2048.0 TiB".
  while (b >= 1024.0 && u < 4) {
    b /= 1024.0;
    ++u;
  }
  return u == 0 ? strf("%.0f %s", b, units[u]) : strf("%.1f %s", b, units[u]);
}

}  // namespace

void print(std::string_view text) {
  clearProgressLine();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool interactive() {
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  return tty;
}

Progress::Progress(const char* verb, int64_t limit)
    : enabled_(interactive()), verb_(verb), limit_(limit), startNanos_(monoNanos()) {}

Progress::~Progress() { clear(); }

void Progress::update(uint64_t bytesSent) {
  if (!enabled_) return;
  int64_t t = monoNanos();
  if (progressShown && t - lastDrawNanos_ < 200'000'000) return;
  lastDrawNanos_ = t;
  double secs = static_cast<double>(t - startNanos_) / 1e9;
  double rate = secs > 0 ? static_cast<double>(bytesSent) / secs : 0;
  int whole = static_cast<int>(secs);
  std::string limit = limit_ > 0 ? strf(" (limit %.1f MB/s)", static_cast<double>(limit_) / 1e6) : "";
  std::string line = strf("\r\033[K  %s %s  %s/s%s  %02d:%02d:%02d", verb_,
                          humanBytes(static_cast<double>(bytesSent)).c_str(), humanBytes(rate).c_str(), limit.c_str(),
                          whole / 3600, whole / 60 % 60, whole % 60);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  progressShown = true;
}

void Progress::clear() {
  if (!enabled_) return;
  clearProgressLine();
  std::fflush(stdout);
}

}  // namespace floe::client::out
