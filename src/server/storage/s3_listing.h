// Listing what the bucket holds, for the start-up sweep of objects that no
// record names and of multipart uploads a store left open when the server
// went away mid-upload.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/storage/s3_client.h"

namespace floe::s3 {

// Every object name under `prefix` (ListObjectsV2, all pages of up to
// `pageSize` names).
Result<std::vector<std::string>> listObjectKeys(Client& client, const std::string& bucket, const std::string& prefix,
                                                int pageSize = 1000);

struct OpenUpload {
  std::string key;
  std::string uploadId;
  std::string initiated;  // when it was begun, as the store writes it (ISO 8601)
};
// Multipart uploads begun and neither completed nor aborted (all pages).
Result<std::vector<OpenUpload>> listOpenUploads(Client& client, const std::string& bucket);

}  // namespace floe::s3
