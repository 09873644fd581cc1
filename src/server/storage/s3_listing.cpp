#include "server/storage/s3_listing.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/encoding.h"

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

int64_t parseIsoTime(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return static_cast<int64_t>(timegm(&tm));
}

Status listObjects(Client& client, const std::string& bucket, const std::string& prefix,
                   const std::function<Status(std::vector<ListedObject>&&)>& page, int pageSize) {
  // The first version of the listing, paged by the last name seen: every
  // S3-compatible store serves it the same way, which is not true of the
  // continuation tokens of the second version.
  std::string marker;
  for (int n = 0; n < kMaxPages; n++) {
    Client::Request req{"GET", bucket, "", {{"max-keys", std::to_string(pageSize)}, {"prefix", prefix}}, {}, {}};
    if (!marker.empty()) req.query.push_back({"marker", marker});
    auto r = client.perform(req);
    if (!r.ok()) return r.error();
    if (r->status != 200) return storeError(*r, false);
    std::vector<ListedObject> objects;
    for (auto c : elements(r->body, "Contents")) {
      ListedObject o;
      o.key = xmlText(c, "Key");
      o.size = parseDigits(xmlText(c, "Size")).value_or(-1);
      o.modified = parseIsoTime(xmlText(c, "LastModified"));
      objects.push_back(std::move(o));
    }
    bool truncated = xmlText(r->body, "IsTruncated") == "true";
    std::string last = objects.empty() ? std::string() : objects.back().key;
    FLOE_TRY(page(std::move(objects)));
    if (!truncated) return okStatus();
    if (last.empty() || last == marker) return Error("the store's object listing does not advance");
    marker = last;
  }
  return Error("the store's object listing does not end");
}

Result<std::vector<std::string>> listObjectKeys(Client& client, const std::string& bucket, const std::string& prefix,
                                                int pageSize) {
  std::vector<std::string> keys;
  Status st = listObjects(
      client, bucket, prefix,
      [&](std::vector<ListedObject>&& page) {
        for (auto& o : page) keys.push_back(std::move(o.key));
        return okStatus();
      },
      pageSize);
  if (!st.ok()) return st.error();
  return keys;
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
    for (auto u : elements(r->body, "Upload")) out.push_back({xmlText(u, "Key"), xmlText(u, "UploadId"), parseIsoTime(xmlText(u, "Initiated"))});
    if (xmlText(r->body, "IsTruncated") != "true") return out;
    std::string nk = xmlText(r->body, "NextKeyMarker"), ni = xmlText(r->body, "NextUploadIdMarker");
    if (nk == keyMarker && ni == idMarker) return Error("the store's upload listing does not advance");
    keyMarker = nk;
    idMarker = ni;
  }
  return Error("the store's upload listing does not end");
}

}  // namespace floe::s3
