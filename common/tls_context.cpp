// Loading the TLS listeners' certificate and key into an OpenSSL context, without exceptions.
#include "common/tls_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

namespace veltrane {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for a failure in words: Asio's error code carries the first of OpenSSL's
// queued errors; the queue is left empty.
std::string openssl_reason(const boost::system::error_code& ec) {
  ERR_clear_error();
  return ec ? ec.message() : std::string("unknown error");
}

// Why the file cannot be opened for reading ("No such file or directory", "Permission
// denied"); empty when it can.
std::string unreadable(const std::string& path) {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file != nullptr) {
    std::fclose(file);
    return {};
  }
  return std::strerror(errno != 0 ? errno : EINVAL);
}

// True when the failure was a key that does not match the certificate already loaded.
bool key_mismatch(const boost::system::error_code& ec) {
  return ec.category() == boost::asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
}

}  // namespace

std::shared_ptr<ssl::context> make_server_tls_context(const std::string& cert_file,
                                                      const std::string& key_file,
                                                      std::string& error) {
  ERR_clear_error();
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (native == nullptr) {
    error = "TLS: cannot create a context: " + openssl_reason({});
    return nullptr;
  }
  auto context = std::make_shared<ssl::context>(native);  // takes ownership
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // No renegotiation and no compression; a fresh ECDHE key per handshake is OpenSSL's default.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Sessions resume through tickets, which the client keeps; a server-side cache would only
  // cost memory and a periodic walk over every cached session on the listener's thread.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // An encrypted key must fail here, never wait for a passphrase on the console.
  SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });

  for (const auto& [what, path] : {std::pair{"certificate", &cert_file}, {"key", &key_file}}) {
    if (const std::string why = unreadable(*path); !why.empty()) {
      error = std::string("TLS: cannot read the ") + what + " file " + *path + ": " + why;
      return nullptr;
    }
  }
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) {
    error =
        "TLS: no PEM certificate in the certificate file " + cert_file + ": " + openssl_reason(ec);
    return nullptr;
  }
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec && key_mismatch(ec)) {
    error = "TLS: the key file " + key_file + " does not belong to the certificate in " + cert_file;
    ERR_clear_error();
    return nullptr;
  }
  if (ec) {
    error = "TLS: no unencrypted PEM private key in the key file " + key_file + ": " +
            openssl_reason(ec);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    error = "TLS: the key file " + key_file + " does not belong to the certificate in " + cert_file;
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

std::shared_ptr<ssl::context> server_tls_context(const TlsSettings& settings,
                                                 const std::string& listener, std::string& error) {
  const auto& cert_file = settings.cert_file;
  const auto& key_file = settings.key_file;
  if (!cert_file || cert_file->empty() || !key_file || key_file->empty()) {
    error = listener + " needs tls_cert_file and tls_key_file (PEM files) to be set";
    return nullptr;
  }
  return make_server_tls_context(*cert_file, *key_file, error);
}

}  // namespace veltrane
