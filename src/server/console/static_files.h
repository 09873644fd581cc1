// The console's browser files, embedded into the program at build time:
// the two scripts, the stylesheets and the fonts. Read-only.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace floe::console {

struct StaticFile {
  std::string_view name;  // as requested below /admin/static/
  std::string_view data;
};

// Every embedded file (generated at build time).
std::span<const StaticFile> staticFiles();

// The file of exactly that name; folders, empty and relative names never match.
std::optional<std::string_view> findStaticFile(std::string_view name);

// The Content-Type for a file name, by its (lower-case) ending.
std::string_view staticContentType(std::string_view name);

}  // namespace floe::console
