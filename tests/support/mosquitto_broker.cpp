// MosquittoBroker: writes its configuration (and password file), starts it and waits until it runs.
#include "tests/support/mosquitto_broker.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace testing_support {

MosquittoBroker::MosquittoBroker(const std::string& user, const std::string& password,
                                 const std::string& extra_config, const Tls* tls) {
  std::string logins = "allow_anonymous true\n";
  if (!user.empty()) {
    const auto passwords = dir_.path() / "passwords";
    ChildProcess make({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords.string(), user, password},
                      dir_.path());
    EXPECT_EQ(make.wait_exit(), 0) << make.output();
    logins = "allow_anonymous false\npassword_file " + passwords.string() + "\n";
  }
  // A picked port that another process took before mosquitto bound it: new ports.
  const bool started = start_on_free_ports([&] {
    port_ = free_port();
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
    out << logins;
    out.close();
    broker_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-v", "-c", config.string()}, dir_.path());
    wait_until(
        [&] {
          const std::string output = broker_->output();
          return output.find("running") != std::string::npos ||
                 output.find("Address already in use") != std::string::npos || !broker_->running();
        },
        20s);
    const std::string output = broker_->output();
    if (output.find("running") != std::string::npos) return Started::yes;
    return output.find("Address already in use") != std::string::npos ? Started::port_taken
                                                                      : Started::no;
  });
  EXPECT_TRUE(started) << broker_->output();
}

}  // namespace testing_support
