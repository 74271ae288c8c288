// Loading a TLS listener's certificate and key into an OpenSSL context, without exceptions.
#include "common/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/settings.h"

namespace veltrane {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_server_tls_context(const std::string& cert_file,
                                                      const std::string& key_file,
                                                      std::string& error) {
  ERR_clear_error();
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (native == nullptr) {
    error = "TLS: cannot make a context";
    return nullptr;
  }
  auto context = std::make_shared<ssl::context>(native);  // owns it from here
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An encrypted key fails here rather than asking for a passphrase on the console.
  SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) {
    error = "TLS: cannot use the certificate file " + cert_file + ": " + ec.message();
    ERR_clear_error();
    return nullptr;
  }
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (!ec && SSL_CTX_check_private_key(native) != 1) {
    ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                   boost::asio::error::get_ssl_category());
  }
  if (ec) {
    error = "TLS: cannot use the key file " + key_file + " with " + cert_file + ": " + ec.message();
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

std::shared_ptr<ssl::context> server_tls_context(const Settings& settings,
                                                 const std::string& listener, std::string& error) {
  const auto cert_file = settings.text("tls_cert_file");
  const auto key_file = settings.text("tls_key_file");
  if (!cert_file || !key_file || cert_file->empty() || key_file->empty()) {
    error = "TLS: " + listener + " is set, but tls_cert_file and tls_key_file must name the " +
            "certificate and key files";
    return nullptr;
  }
  return make_server_tls_context(*cert_file, *key_file, error);
}

}  // namespace veltrane
