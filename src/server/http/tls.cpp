// Loading the certificate and key: the files are read here (so that a
// missing or unreadable file is named with the system's reason), then handed
// to the library from memory.
#include "server/http/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include "common/process.h"
#include "server/http/server_internal.h"

namespace floe::http {

namespace {

using detail::errnoText;

// PEM files are small; anything near this is not one.
constexpr size_t kMaxPemBytes = 1 << 20;

Result<std::string> readPem(const char* setting, const std::string& path) {
  const std::string what = std::string(setting) + " " + path;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error(what + ": " + errnoText(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(what + ": " + errnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxPemBytes) return Error(what + ": not a PEM file (larger than 1 MiB)");
  }
  return text;
}

// The library's reason for the last failure, or `fallback`.
std::string sslReason(const boost::system::error_code& ec, const char* fallback) {
  std::string reason = ec ? ec.message() : std::string(fallback);
  ERR_clear_error();
  return reason;
}

std::string describeCertificate(SSL_CTX* ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return "no certificate";
  std::string out = "subject ";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return out + "?";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  BIO_puts(bio, ", expires ");
  ASN1_TIME_print(bio, X509_get0_notAfter(cert));
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) BIO_puts(bio, " (expired)");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  out.append(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Result<std::shared_ptr<TlsContext::Pair>> loadPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = readPem("TLS_CERT_FILE", certFile);
  if (!cert.ok()) return cert.error();
  auto key = readPem("TLS_KEY_FILE", keyFile);
  if (!key.ok()) return key.error();

  auto pair = std::make_shared<TlsContext::Pair>();
  SSL_CTX* ctx = pair->ctx.native_handle();
  // TLS 1.2 and 1.3 with the library's own cipher choice; no compression
  // (it leaks what is compressed) and no renegotiation (a cheap way for a
  // peer to make the server do handshakes).
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An encrypted key would make the library ask for its passphrase on the
  // terminal; with no passphrase to give it fails to load instead.
  pair->ctx.set_password_callback([](size_t, detail::net::ssl::context::password_purpose) { return std::string(); });

  // The key first: a certificate that does not match it then only leaves
  // the pair unmatched, which the check below names.
  boost::system::error_code ec;
  pair->ctx.use_private_key(detail::net::buffer(*key), detail::net::ssl::context::pem, ec);
  if (ec) {
    if (key->find("ENCRYPTED") != std::string::npos) {
      ERR_clear_error();
      return Error("TLS_KEY_FILE " + keyFile +
                   ": the private key is encrypted; floekeep needs it without a passphrase");
    }
    return Error("TLS_KEY_FILE " + keyFile + ": not a PEM private key (" + sslReason(ec, "no key") + ")");
  }
  pair->ctx.use_certificate_chain(detail::net::buffer(*cert), ec);
  if (ec) {
    return Error("TLS_CERT_FILE " + certFile + ": not a PEM certificate (" + sslReason(ec, "no certificate") + ")");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("TLS_KEY_FILE " + keyFile + " does not belong to the certificate in TLS_CERT_FILE " + certFile);
  }
  pair->description = describeCertificate(ctx);
  return pair;
}

}  // namespace

TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& certFile, const std::string& keyFile) {
  std::shared_ptr<TlsContext> tls(new TlsContext(certFile, keyFile));
  FLOE_TRY(tls->reload());
  return tls;
}

Status TlsContext::reload() {
  Result<std::shared_ptr<Pair>> pair = [&]() -> Result<std::shared_ptr<Pair>> {
    try {
      return loadPair(certFile_, keyFile_);
    } catch (const std::exception& e) {
      // The library's context reports running out of memory by throwing.
      return Error(std::string("TLS: ") + e.what());
    }
  }();
  if (!pair.ok()) return pair.error();
  std::lock_guard<std::mutex> lock(mu_);
  pair_ = std::move(pair).value();
  return okStatus();
}

std::shared_ptr<TlsContext::Pair> TlsContext::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pair_;
}

std::string TlsContext::describe() const {
  auto pair = current();
  return pair ? pair->description : std::string();
}

}  // namespace floe::http
