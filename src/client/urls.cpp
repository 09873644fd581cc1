#include "client/urls.h"

namespace floe::client {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string negotiationURL(std::string_view serverURL) {
  std::string url(serverURL);
  if (url.empty() || url.back() != '/') url += '/';
  url += "upload";
  return url;
}

std::string streamURL(std::string_view serverURL, std::string_view uploadURL) {
  std::string url(serverURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (uploadURL.empty() || uploadURL.front() != '/') url += '/';
  url += pathEscape(uploadURL);
  return url;
}

std::string statusURL(std::string_view serverURL, std::string_view clientID, std::string_view apiKey) {
  std::string url(serverURL);
  url += "/status?client_id=";
  url += queryEscape(clientID);
  url += "&api_key=";
  url += queryEscape(apiKey);
  return url;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = unreserved(c);
    switch (c) {
      case '/': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace floe::client
