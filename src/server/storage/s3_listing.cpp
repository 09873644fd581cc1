#include "server/storage/s3_listing.h"

#include <string_view>

namespace floe::s3 {

namespace {

// The bodies of every <name>...</name> element, in order.
std::vector<std::string_view> elements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t start = pos + open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// Guards against a store that keeps answering "truncated" without moving on.
constexpr int kMaxPages = 100000;

}  // namespace

Result<std::vector<std::string>> listObjectKeys(Client& client, const std::string& bucket, const std::string& prefix,
                                                int pageSize) {
  // The first version of the listing, paged by the last name seen: every
  // S3-compatible store serves it the same way, which is not true of the
  // continuation tokens of the second version.
  std::vector<std::string> keys;
  std::string marker;
  for (int page = 0; page < kMaxPages; page++) {
    Client::Request req{"GET", bucket, "", {{"max-keys", std::to_string(pageSize)}, {"prefix", prefix}}, {}, {}};
    if (!marker.empty()) req.query.push_back({"marker", marker});
    auto r = client.perform(req);
    if (!r.ok()) return r.error();
    if (r->status != 200) return storeError(*r, false);
    size_t before = keys.size();
    for (auto c : elements(r->body, "Contents")) keys.push_back(xmlText(c, "Key"));
    if (xmlText(r->body, "IsTruncated") != "true") return keys;
    if (keys.size() == before || keys.back() == marker) return Error("the store's object listing does not advance");
    marker = keys.back();
  }
  return Error("the store's object listing does not end");
}

Result<std::vector<OpenUpload>> listOpenUploads(Client& client, const std::string& bucket) {
  std::vector<OpenUpload> out;
  std::string keyMarker, idMarker;
  for (int page = 0; page < kMaxPages; page++) {
    Client::Request req{"GET", bucket, "", {{"uploads", ""}}, {}, {}};
    if (!keyMarker.empty()) req.query.push_back({"key-marker", keyMarker});
    if (!idMarker.empty()) req.query.push_back({"upload-id-marker", idMarker});
    auto r = client.perform(req);
    if (!r.ok()) return r.error();
    if (r->status != 200) return storeError(*r, false);
    for (auto u : elements(r->body, "Upload")) out.push_back({xmlText(u, "Key"), xmlText(u, "UploadId"), xmlText(u, "Initiated")});
    if (xmlText(r->body, "IsTruncated") != "true") return out;
    std::string nk = xmlText(r->body, "NextKeyMarker"), ni = xmlText(r->body, "NextUploadIdMarker");
    if (nk == keyMarker && ni == idMarker) return Error("the store's upload listing does not advance");
    keyMarker = nk;
    idMarker = ni;
  }
  return Error("the store's upload listing does not end");
}

}  // namespace floe::s3
