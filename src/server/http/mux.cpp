// Route matching as browsers and existing clients of the service expect it:
// exact routes, subtree routes ending in "/", the longest match winning,
// redirects to the canonical path before any handler runs.
#include "common/encoding.h"
#include "server/http/http.h"
#include "server/http/url.h"

namespace floe::http {
namespace {

void redirect(Request& req, ResponseWriter& w, const std::string& cleanPath) {
  std::string location = escapePath(cleanPath);
  if (!req.rawQuery().empty()) {
    location += '?';
    location += req.rawQuery();
  }
  Headers& h = w.headers();
  const bool hadType = h.has("Content-Type");
  h.set("Location", location);
  if (!hadType && (req.method() == "GET" || req.method() == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(301);
  if (!hadType && req.method() == "GET") {
    (void)w.write("<a href=\"" + escapeHTML(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

void Mux::handle(std::string pattern, Handler handler) {
  // A later registration of the same pattern replaces the earlier one.
  routes_[std::move(pattern)] = std::move(handler);
}

void Mux::serve(Request& req, ResponseWriter& w) const {
  if (req.target() == "*") {
    w.headers().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  const std::string& path = req.path();
  const std::string clean = cleanRequestPath(path);

  // "/tree" asks for the subtree route "/tree/" when no exact "/tree" exists.
  if (!clean.empty() && clean.back() != '/' && routes_.count(clean) == 0 &&
      routes_.count(clean + "/") != 0) {
    redirect(req, w, clean + "/");
    return;
  }
  if (clean != path) {
    redirect(req, w, clean);
    return;
  }

  const Handler* best = nullptr;
  auto exact = routes_.find(path);
  if (exact != routes_.end()) {
    best = &exact->second;
  } else {
    size_t bestLen = 0;
    for (const auto& [pattern, handler] : routes_) {
      if (pattern.empty() || pattern.back() != '/') continue;
      if (pattern.size() > bestLen && path.compare(0, pattern.size(), pattern) == 0) {
        best = &handler;
        bestLen = pattern.size();
      }
    }
  }
  if (best == nullptr || !*best) {
    error(w, "404 page not found", 404);
    return;
  }
  (*best)(req, w);
}

}  // namespace floe::http
