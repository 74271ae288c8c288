// MosquittoBroker: writes its configuration (and password file), starts it and waits until it runs.
#include "tests/support/mosquitto_broker.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace testing_support {

MosquittoBroker::MosquittoBroker(const std::string& user, const std::string& password,
                                 const std::string& extra_config, const Tls* tls)
    : port_(free_port()) {
  const auto config = dir_.path() / "mosquitto.conf";
  std::ofstream out(config);
  out << "listener " << port_ << " 127.0.0.1\n"
      << "max_queued_messages 0\n"
      << extra_config;
  if (tls != nullptr) {
    tls_port_ = free_port();
    // Started as root, mosquitto would switch to its own user, which cannot read the key in
    // the test's private folder.
    const passwd* self = getpwuid(geteuid());
    out << "user " << (self != nullptr ? self->pw_name : "root") << "\n";
    out << "listener " << tls_port_ << " 127.0.0.1\ncertfile " << tls->cert_file << "\nkeyfile "
        << tls->key_file << "\n";
  }
  if (user.empty()) {
    out << "allow_anonymous true\n";
  } else {
    const auto passwords = dir_.path() / "passwords";
    ChildProcess make({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords.string(), user, password},
                      dir_.path());
    EXPECT_EQ(make.wait_exit(), 0) << make.output();
    out << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
  }
  out.close();
  broker_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-v", "-c", config.string()}, dir_.path());
  EXPECT_TRUE(broker_->wait_for_output("running")) << broker_->output();
}

}  // namespace testing_support
