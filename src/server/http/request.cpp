// Headers, the request helpers shared by every request source, and the plain
// error reply.
#include <algorithm>

#include "common/strings.h"
#include "server/http/http.h"
#include "server/http/url.h"

namespace floe::http {

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& item : items_) {
    if (equalFold(item.first, name)) return true;
  }
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return equalFold(item.first, name); });
}

std::string Request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery_)) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  return findCookie(headers_, name);
}

Result<std::string> Request::readAll(size_t limit) {
  std::string body;
  char buf[16384];
  for (;;) {
    // Never ask for more than one byte past the limit: that byte alone tells
    // that the body is too large, and nothing beyond it is held.
    size_t left = limit - body.size();
    size_t want = left < sizeof buf ? left + 1 : sizeof buf;
    auto n = readBody(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) return body;
    body.append(buf, *n);
    if (body.size() > limit) return Error("http: request body too large");
  }
}

void error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.headers();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.write(body);
}

}  // namespace floe::http
