#include "server/console/html.h"

namespace floe::console {

void writeEscaped(std::ostream& os, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* ref = nullptr;
    switch (s[i]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&#34;"; break;
      case '\'': ref = "&#39;"; break;
      default: continue;
    }
    os.write(s.data() + start, static_cast<std::streamsize>(i - start));
    os << ref;
    start = i + 1;
  }
  os.write(s.data() + start, static_cast<std::streamsize>(s.size() - start));
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace floe::console
