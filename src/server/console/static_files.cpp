/*
 * Finds embedded files by scanning the list for an exact name.
 */
#include "server/console/static_files.h"

namespace floe::console {

std::optional<std::string_view> findStaticFile(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const auto& f : staticFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::string_view staticContentType(std::string_view name) {
  if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  // Fonts such as .woff2 end up here, as does any unlisted ending.
  return "application/octet-stream";
}

}  // namespace floe::console
