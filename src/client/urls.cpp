/*
 * Builds request URLs by plain string joining, with percentEncode doing the escaping under a
 * different set of kept bytes for paths and for queries.
 */
#include "client/urls.h"

#include "common/encoding.h"

namespace floe::client {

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
  // Escaping covers uploadURL only: "upload/a b" is appended as "upload/a%20b", while "?" becomes
  // %3F and so cannot start a query.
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

std::string queryEscape(std::string_view s) { return percentEncode(s, {}, true); }

std::string pathEscape(std::string_view s) { return percentEncode(s, "/$&+,:;=@"); }

}  // namespace floe::client
