// The certificate and key the HTTPS listeners present. Each new connection
// takes the pair in use when it arrives and keeps it for its whole life, so
// reading the files again (on SIGHUP) never touches a connection already
// open; a pair that fails to load leaves the one in use in place.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace floe::http {

class TlsContext {
 public:
  // One loaded pair: the library's context, defined inside the HTTP layer.
  struct Pair;

  // Reads the PEM certificate (with its chain after it, if any) and the
  // unencrypted PEM private key and checks that they belong together. The
  // error names the setting, the file and what is wrong with it.
  static Result<std::shared_ptr<TlsContext>> load(const std::string& certFile, const std::string& keyFile);
  ~TlsContext();

  // Reads both files again. On success new connections get the new pair; on
  // failure the pair in use stays and the error says why.
  Status reload();
  // The pair for a new connection.
  std::shared_ptr<Pair> current() const;
  // "subject CN=…, expires 2027-01-02 12:00:00 GMT": the certificate in use.
  std::string describe() const;

 private:
  TlsContext(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  const std::string certFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<Pair> pair_;  // guarded by mu_
};

}  // namespace floe::http
