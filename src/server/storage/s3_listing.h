// Listing what the bucket holds, for the start-up sweep of objects that no
// record names and of multipart uploads a store left open when the server
// went away mid-upload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/storage/s3_client.h"

namespace floe::s3 {

// Every object name under `prefix` (ListObjectsV2, all pages of up to
// `pageSize` names).
Result<std::vector<std::string>> listObjectKeys(Client& client, const std::string& bucket, const std::string& prefix,
                                                int pageSize = 1000);

// An object as the listing tells it: name, size and when it was last written.
struct ListedObject {
  std::string key;
  int64_t size = -1;
  int64_t modified = 0;  // Unix seconds; 0 when the listing did not say
};
// Every object under `prefix`, page by page: `page` gets each page's objects
// in name order and may stop the listing with an error.
Status listObjects(Client& client, const std::string& bucket, const std::string& prefix,
                   const std::function<Status(std::vector<ListedObject>&&)>& page, int pageSize = 1000);

struct OpenUpload {
  std::string key;
  std::string uploadId;
  int64_t initiated = 0;  // Unix seconds; 0 when the store did not say
};

// "2027-01-02T21:16:43.000Z" as Unix seconds; 0 for anything else.
int64_t parseIsoTime(const std::string& text);
// Multipart uploads begun and neither completed nor aborted (all pages).
Result<std::vector<OpenUpload>> listOpenUploads(Client& client, const std::string& bucket);

}  // namespace floe::s3
