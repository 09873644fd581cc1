// Request parsing: the target forms a request line may carry.
#include "server/http/server_internal.h"
#include "server/http/url.h"

namespace floe::http::detail {

// Splits a request target into an unescaped path and a still-escaped query, returning false for a
// target of unknown form or a bad escape; rawQuery stays untouched when there is no '?'.
bool splitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  if (target == "*") {
    path->assign(1, '*');
    return true;
  }
  std::string_view pathPart = target;
  if (target.empty() || target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view afterHost = target.substr(scheme + 3);
    size_t slash = afterHost.find_first_of("/?");
    pathPart = slash == std::string_view::npos ? std::string_view() : afterHost.substr(slash);
  }
  // Splitting before unescaping keeps an encoded %3F in the path.
  size_t q = pathPart.find('?');
  if (q != std::string_view::npos) {
    *rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  auto decoded = unescape(pathPart, EscapeMode::kPath);
  if (!decoded) return false;
  *path = std::move(*decoded);
  return true;
}

}  // namespace floe::http::detail
