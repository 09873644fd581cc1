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
  std::string url = serverBase(serverURL);
  if (uploadURL.empty() || uploadURL.front() != '/') url += '/';
  url += pathEscape(uploadURL);
  return url;
}

std::string statusURL(std::string_view serverURL, std::string_view clientID) {
  std::string url(serverURL);
  url += "/status?client_id=";
  url += queryEscape(clientID);
  return url;
}

std::string serverBase(std::string_view serverURL) {
  std::string url(serverURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string restorePlanURL(std::string_view serverURL, std::string_view clientID, std::string_view snapshot,
                           std::string_view dataset) {
  std::string url = serverBase(serverURL) + "/restore-plan/" + pathEscape(clientID) +
                    "?snapshot=" + queryEscape(snapshot);
  if (snapshot == "latest" && !dataset.empty()) url += "&dataset=" + queryEscape(dataset);
  return url;
}

std::string snapshotListURL(std::string_view serverURL, std::string_view clientID, std::string_view dataset) {
  std::string url = serverBase(serverURL) + "/snapshots/" + pathEscape(clientID);
  if (!dataset.empty()) url += "?dataset=" + queryEscape(dataset);
  return url;
}

std::string snapshotPageURL(std::string_view serverURL, std::string_view clientID, std::string_view dataset,
                            int64_t limit, std::string_view cursor) {
  std::string url = snapshotListURL(serverURL, clientID, dataset);
  url += (dataset.empty() ? "?" : "&") + std::string("limit=") + std::to_string(limit);
  if (!cursor.empty()) url += "&cursor=" + queryEscape(cursor);
  return url;
}

std::string downloadURL(std::string_view serverURL, std::string_view path) {
  return serverBase(serverURL) + std::string(path);
}

std::string queryEscape(std::string_view s) { return percentEncode(s, {}, true); }

std::string pathEscape(std::string_view s) { return percentEncode(s, "/$&+,:;=@"); }

}  // namespace floe::client
