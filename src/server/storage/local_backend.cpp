// Placeholder until the zfs command operations land.
#include "server/storage/local_backend.h"

namespace floe {

Status LocalBackend::Receive(const std::string&, Reader&, bool) { return Error("not implemented"); }
Result<std::unique_ptr<ReadCloser>> LocalBackend::Download(const std::string&) { return Error("not implemented"); }
Status LocalBackend::Delete(const std::string&) { return Error("not implemented"); }

}  // namespace floe
