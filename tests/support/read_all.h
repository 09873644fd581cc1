// Reads a decoding Reader to its end in pieces of `chunk` bytes: what it
// handed out and, when it failed, the error (which must then stay: a decoder
// that reports a failure once and a clean end afterwards would let a damaged
// stream pass as short).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/io.h"

namespace floe::testing {

struct ReadOutcome {
  std::string data;
  std::optional<std::string> error;
};

inline ReadOutcome readAll(Reader& r, size_t chunk) {
  ReadOutcome o;
  std::string buf(chunk, '\0');
  for (;;) {
    auto got = r.read(buf.data(), buf.size());
    if (!got.ok()) {
      o.error = got.error().message();
      EXPECT_FALSE(r.read(buf.data(), buf.size()).ok()) << "errors are sticky";
      return o;
    }
    if (*got == 0) return o;
    o.data.append(buf, 0, *got);
  }
}

}  // namespace floe::testing
