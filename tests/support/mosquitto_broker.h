// A mosquitto broker on a free loopback port in a temporary folder, as an external broker for
// the publisher's tests: anonymous, or with one account; never drops what a persistent
// subscriber has not yet taken; optionally with a TLS listener on a second port.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

class MosquittoBroker {
 public:
  // With a user name, only that account (and password) may connect. extra_config: more lines of
  // mosquitto.conf (a tighter limit, say). With a certificate and key (PEM), also a TLS listener
  // (tls_port()).
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };
  explicit MosquittoBroker(const std::string& user = {}, const std::string& password = {},
                           const std::string& extra_config = {}, const Tls* tls = nullptr);
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  ChildProcess& process() { return *broker_; }

 private:
  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::unique_ptr<ChildProcess> broker_;
};

}  // namespace testing_support
