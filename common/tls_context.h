// The server side of TLS, shared by every TLS listener (HTTPS, MQTT over TLS): the certificate
// chain and private key named by the settings tls_cert_file and tls_key_file (PEM), loaded into
// one OpenSSL context with TLS 1.2 as the lowest version and the library's default ciphers.
// Failures come back as one line of text for start-up to print; nothing here throws.
//
// Built on the main thread before the listeners start; afterwards a listener's thread only
// creates connections from it, which OpenSSL allows from any thread.
#pragma once

#include <memory>
#include <string>

#include <utility>
#include <boost/asio/ssl/context.hpp>

#include "common/hub_settings.h"

namespace veltrane {

// A server context with cert_file (the certificate, optionally followed by its intermediate
// certificates) and key_file (its unencrypted private key), checked to belong together. On
// failure nullptr, and error says which file and why, for example
// "TLS: cannot read the certificate file cert.pem: No such file or directory".
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const std::string& cert_file,
                                                                   const std::string& key_file,
                                                                   std::string& error);

// The same from the settings tls_cert_file and tls_key_file; listener names the listener that
// needs them ("https_port"), for the line that says one of them is not set.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TlsSettings& settings,
                                                              const std::string& listener,
                                                              std::string& error);

}  // namespace veltrane
