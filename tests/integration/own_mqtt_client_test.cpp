// The publisher over its own MQTT client against mosquitto, a broker it was not written with,
// requiring a user name and password: events arrive in order at QoS 1, a wrong password is a
// failed connection retried, and the stop disconnects cleanly. (The same client against the
// embedded broker, through cuts: mqtt_publisher_test.)
// ctest labels: threads
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "publisher/asio_link.h"
#include "common/log.h"
#include "publisher/mqtt_publisher.h"
#include "tests/support/mqtt_test_clients.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/stdout_recorder.h"
#include "tests/support/test_support.h"

using namespace veltrane;
using namespace testing_support;

namespace {

// mosquitto with one account.
class Mosquitto : public MosquittoBroker {
 public:
  Mosquitto() : MosquittoBroker("hub", "s3cret") {}
};

MqttConnectParams params_for(int port, const char* password) {
  MqttConnectParams params;
  std::memset(&params, 0, sizeof params);
  std::snprintf(params.server_address, sizeof params.server_address, "tcp://127.0.0.1:%d", port);
  std::snprintf(params.client_id, sizeof params.client_id, "own-client-under-test");
  std::snprintf(params.user_name, sizeof params.user_name, "hub");
  std::snprintf(params.password, sizeof params.password, "%s", password);
  return params;
}

TEST(OwnMqttClient, LogsInToMosquittoDeliversInOrderAndDisconnectsCleanly) {
  Mosquitto broker;
  MqttTestSubscriber subscriber(broker.port(), "rtmp/#", 1, "hub", "s3cret");
  ASSERT_TRUE(subscriber.wait_ready());
  StdoutRecorder output;
  // The line for each acknowledged event is the publisher's debug line.
  set_log_levels(*parse_log_levels("notice, publisher=debug"));
  MqttPublisher publisher;
  ASSERT_EQ(publisher.connect(params_for(broker.port(), "s3cret")), 0);
  // More than the window, so that acknowledgements have to free it again and again.
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    const std::string payload = "{\"n\": " + std::to_string(i) + "}";
    ASSERT_EQ(publisher.publish("rtmp/play/s", payload.data(), static_cast<int>(payload.size())),
              0);
  }
  ASSERT_TRUE(output.wait_for_line("Successful connection to tcp://127.0.0.1:"));
  ASSERT_TRUE(subscriber.wait_for_count(kEvents, 60s)) << subscriber.count();
  const auto messages = subscriber.messages();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(messages[i].payload, "{\"n\": " + std::to_string(i) + "}");
  }
  EXPECT_TRUE(wait_until([&] { return publisher.holds_nothing(); }));
  // The line of the last acknowledgement may still be on its way to standard output.
  const auto confirmed = [&] { return output.lines_starting("Message with token value ").size(); };
  EXPECT_TRUE(wait_until([&] { return confirmed() >= static_cast<std::size_t>(kEvents); }))
      << confirmed();
  EXPECT_EQ(confirmed(), static_cast<std::size_t>(kEvents));
  publisher.disconnect();
  EXPECT_TRUE(output.wait_for_line("Successful disconnection"));
  EXPECT_TRUE(broker.process().wait_for_output("Client own-client-under-test disconnected."))
      << broker.process().output();
}

TEST(OwnMqttClient, WrongPasswordIsAFailedConnectionRetriedUntilStopped) {
  Mosquitto broker;
  StdoutRecorder output;
  MqttPublisher publisher;
  ASSERT_EQ(publisher.connect(params_for(broker.port(), "wrong")), 0);
  ASSERT_EQ(publisher.publish("rtmp/play/s", "x", 1), 0);
  ASSERT_TRUE(wait_until(
      [&] { return output.lines_starting("Connection failed, Reconnecting").size() >= 2; }, 30s));
  EXPECT_FALSE(publisher.connected());
  EXPECT_TRUE(output.lines_starting("Successful connection").empty());
  publisher.disconnect();
  EXPECT_EQ(publisher.stats().queued, 0u);
}

// Addresses the own client takes, and those it refuses at create.
TEST(OwnMqttClient, ServerAddressForms) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    const char* port;
    bool tls = false;
  };
  const Case cases[] = {
      {"127.0.0.1:1883", "127.0.0.1", "1883"},
      {"tcp://localhost:1", "localhost", "1"},
      {"ssl://broker.example:8883", "broker.example", "8883", true},
      {"ssl://[::1]:8883", "::1", "8883", true},
      {"ssl://broker.example", nullptr, nullptr},
      {"mqtt://broker.example:8883", "broker.example", "8883"},
      {"[::1]:1883", "::1", "1883"},
      {"tcp://[::1]:65535", "::1", "65535"},
      {"127.0.0.1", nullptr, nullptr},
      {"127.0.0.1:", nullptr, nullptr},
      {":1883", nullptr, nullptr},
      {"::1:1883", nullptr, nullptr},
      {"[::1]1883", nullptr, nullptr},
      {"host:18a3", nullptr, nullptr},
      {"host:188300", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto server = AsioLink::parse_server(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(server) << c.address;
    } else {
      ASSERT_TRUE(server) << c.address;
      EXPECT_EQ(*server, (AsioLink::Server{c.host, c.port, c.tls})) << c.address;
    }
  }
  StdoutRecorder output;
  MqttPublisher publisher;
  MqttConnectParams params = params_for(1, "");
  std::snprintf(params.server_address, sizeof params.server_address, "no port");
  EXPECT_NE(publisher.connect(params), 0);
  EXPECT_TRUE(output.wait_for_line("Failed to create client, return code -2"));
}

}  // namespace

// ssl:// brokers: the certificate must chain to the CA file and name the host connected to.
// Events arrive over TLS; an unknown CA or a certificate for another name is a failed
// connection with a line that says why, and nothing is delivered there.
TEST(OwnMqttClient, TlsBrokerIsCheckedByItsCaAndHostName) {
  TempDir certs;
  ChildProcess made(
      {"/bin/bash", std::string(VELTRANE_SOURCE_DIR) + "/tests/support/make-test-certs",
       certs.path().string()},
      certs.path());
  ASSERT_EQ(made.wait_exit(), 0) << made.output();
  const auto file = [&](const char* name) { return (certs.path() / name).string(); };
  const MosquittoBroker::Tls right{file("server.pem"), file("server.key")};
  const MosquittoBroker::Tls other_name{file("other-name.pem"), file("other-name.key")};
  struct Case {
    const char* what;
    const MosquittoBroker::Tls* broker_certificate;
    const char* host;
    const char* ca;
    bool delivers;
  };
  const Case cases[] = {
      {"the test CA, by address", &right, "127.0.0.1", "ca.pem", true},
      {"the test CA, by name", &right, "localhost", "ca.pem", true},
      {"an unrelated CA", &right, "127.0.0.1", "wrong-ca.pem", false},
      {"a certificate for another name", &other_name, "127.0.0.1", "ca.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MosquittoBroker broker("hub", "s3cret", {}, c.broker_certificate);
    MqttTestSubscriber subscriber(broker.port(), "rtmp/#", 1, "hub", "s3cret");
    ASSERT_TRUE(subscriber.wait_ready());
    StdoutRecorder output;
    MqttPublisher publisher;
    PublisherTarget target;
    target.servers = {"ssl://" + std::string(c.host) + ":" + std::to_string(broker.tls_port())};
    target.ca_file = file(c.ca);
    MqttConnectParams params = params_for(broker.tls_port(), "s3cret");
    std::snprintf(params.server_address, sizeof params.server_address, "%s",
                  target.servers.front().c_str());
    ASSERT_EQ(publisher.connect(params, target), 0);
    ASSERT_EQ(publisher.publish("rtmp/play/tls", "{}", 2), 0);
    if (c.delivers) {
      EXPECT_TRUE(subscriber.wait_for_count(1, 30s));
      EXPECT_TRUE(output.wait_for_line("Successful connection to ssl://"));
    } else {
      ASSERT_TRUE(output.wait_for_line("TLS handshake with "));
      const auto line = output.lines_starting("TLS handshake with ").front().text;
      EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
      EXPECT_EQ(subscriber.count(), 0u);
      EXPECT_FALSE(publisher.connected());
    }
    publisher.disconnect();
  }
}
