#include "server/api/client_api.h"

namespace floe {

void ClientAPI::RegisterRoutes(http::Mux& mux) {
  using Method = void (ClientAPI::*)(http::Request&, http::ResponseWriter&);
  const std::pair<const char*, Method> routes[] = {
      {"/upload", &ClientAPI::HandleUpload},
      {"/upload-stream/", &ClientAPI::HandleUploadStream},
      {"/status", &ClientAPI::HandleStatus},
      {"/rotate", &ClientAPI::HandleRotate},
      {"/download", &ClientAPI::HandleDownload},
      {"/health", &ClientAPI::HandleHealth},
      {"/ready", &ClientAPI::HandleReady},
      {"/rotation-policy", &ClientAPI::HandleRotationPolicy},
      {"/client/change-password", &ClientAPI::handleClientChangePassword},
      {"/restore-plan/", &ClientAPI::HandleRestorePlan},
      {"/snapshots/", &ClientAPI::HandleSnapshotList},
  };
  for (const auto& [path, method] : routes) {
    mux.handle(path, [this, method](http::Request& r, http::ResponseWriter& w) { (this->*method)(r, w); });
  }
}

}  // namespace floe
