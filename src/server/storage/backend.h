// The operations through which rotation and download reach either backend.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"

namespace floe {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  // A stream of the stored bytes; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) = 0;
  virtual Status Delete(const std::string& key) = 0;
};

}  // namespace floe
