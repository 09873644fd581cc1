// Placeholder until the object-store client lands.
#include "server/storage/s3_backend.h"

namespace floe {

struct S3Backend::Impl {
  std::string bucket;
};

S3Backend::S3Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Backend::~S3Backend() = default;
Status S3Backend::Upload(const std::string&, Reader&, int64_t) { return Error("not implemented"); }
Result<int64_t> S3Backend::GetSize(const std::string&) { return Error("not implemented"); }
Result<std::unique_ptr<ReadCloser>> S3Backend::Download(const std::string&) { return Error("not implemented"); }
Status S3Backend::Delete(const std::string&) { return Error("not implemented"); }
const std::string& S3Backend::bucketName() const { return impl_->bucket; }

Result<std::unique_ptr<S3Backend>> NewS3Backend(const std::string&, const std::string&, const std::string&,
                                                const std::string&, bool) {
  return Error("failed to create S3 client: not implemented");
}

}  // namespace floe
