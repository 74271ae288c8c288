// The broker host inside the real executable: the exact start lines, a taken MQTT port (the
// bind failure line, the web server goes on), -u authentication, and running out of file
// descriptors (new clients refused, the connected ones served).
// ctest labels: threads
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

std::vector<std::string> server_argv(int http_port, int mqtt_port) {
  return {VELTRANE_EXECUTABLE,       "-d", "-h",
          std::to_string(http_port), "-m", std::to_string(mqtt_port)};
}

bool ping(MqttTestClient& c) {
  c.send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
  const auto reply = c.next_of(PacketType::kPingresp);
  return reply.has_value();
}

TEST(MqttHost, StartLinesAndNoAuthenticationWithoutU) {
  RunningServer server;
  const std::string out = server.process().output();
  EXPECT_NE(out.find("MQTT broker started on 0.0.0.0:" + std::to_string(server.mqtt_port()) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("MQTT clients are not authenticated"), std::string::npos) << out;
  MqttTestClient anyone(server.mqtt_port());
  EXPECT_EQ(anyone.connect("anyone"), 0);
  EXPECT_EQ(server.stop(), 0);
}

TEST(MqttHost, TakenPortFailsWithTheBindLineAndTheWebServerGoesOn) {
  TempDir dir;
  int http_port = 0;
  // A listener on all interfaces holds the MQTT port. SO_REUSEADDR, as the server sets it, so
  // that a connection of another test still in TIME_WAIT on a port does not stop this one; a port
  // someone else took meanwhile is replaced by another.
  int mqtt_port = 0;
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  for (int attempt = 0; attempt < 20 && mqtt_port == 0; ++attempt) {
    const int port = free_port();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) mqtt_port = port;
  }
  ASSERT_NE(mqtt_port, 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  // The web server's port is picked free: new ones while another process took it first.
  const std::string line = "MQTT mg_bind(0.0.0.0:" + std::to_string(mqtt_port) + ") failed\n";
  std::unique_ptr<ChildProcess> started;
  ASSERT_TRUE(start_on_free_ports([&] {
    http_port = free_port();
    started = std::make_unique<ChildProcess>(server_argv(http_port, mqtt_port), dir.path());
    const bool bound = started->wait_for_output(line, 15s);
    if (started->output().find("Failed to create listener") == std::string::npos) {
      return bound ? Started::yes : Started::no;
    }
    started->write_stdin("\n");
    started->wait_exit();
    return Started::port_taken;
  })) << started->output();
  ChildProcess& server = *started;
  const auto failed_at = std::chrono::steady_clock::now();
  // The start waits its full five seconds for the broker; the web server serves throughout.
  EXPECT_TRUE(TcpClient(http_port).connected());
  std::this_thread::sleep_for(5500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 20s);
  const auto reply =
      raw_exchange(http_port, "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.response.rfind("HTTP/1.1", 0), 0u) << reply.response;
  EXPECT_EQ(server.output().find("MQTT broker started"), std::string::npos);
  server.write_stdin("\n");
  EXPECT_EQ(server.wait_exit(), 0);
  close(blocker);
}

TEST(MqttHost, UserAndPasswordFromUAreRequired) {
  RunningServer server(RunningServer::Options{{"-u", "hub", "s3cret"}, {}, true, true});
  EXPECT_EQ(server.process().output().find("not authenticated"), std::string::npos);
  const auto attempt = [&](std::optional<std::string> user, std::optional<std::string> password) {
    MqttTestClient c(server.mqtt_port());
    auto packet = mqtt::client_connect("auth-client");
    packet.user_name = std::move(user);
    packet.password = std::move(password);
    return c.connect(packet);
  };
  EXPECT_EQ(attempt(std::nullopt, std::nullopt), 4);
  EXPECT_EQ(attempt("hub", std::nullopt), 4);
  EXPECT_EQ(attempt("hub", "s3cre"), 4);
  EXPECT_EQ(attempt("hub", "s3cret!"), 4);
  EXPECT_EQ(attempt("hu", "s3cret"), 4);
  EXPECT_EQ(attempt("hub", "s3cret"), 0);

  ChildProcess refused(
      {"/usr/bin/mosquitto_pub", "-p", std::to_string(server.mqtt_port()), "-t", "a", "-m", "x"},
      server.dir());
  EXPECT_NE(refused.wait_exit(), 0);
  ChildProcess accepted({"/usr/bin/mosquitto_pub", "-p", std::to_string(server.mqtt_port()), "-t",
                         "a", "-m", "x", "-u", "hub", "-P", "s3cret"},
                        server.dir());
  EXPECT_EQ(accepted.wait_exit(), 0);
}

TEST(MqttHost, RunningOutOfDescriptorsRefusesNewClientsAndServesTheOthers) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer (built together with AddressSanitizer here) checks an object's
  // type by testing whether its memory is readable through a pipe; with no descriptor left it
  // cannot make one and reports a false error, which stops the server.
  GTEST_SKIP() << "descriptor exhaustion is checked in the plain and ThreadSanitizer builds";
#endif
  TempDir dir;
  int http_port = 0;
  int mqtt_port = 0;
  std::unique_ptr<ChildProcess> started;
  ASSERT_TRUE(start_on_free_ports([&] {
    http_port = free_port();
    mqtt_port = free_port();
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
    const auto rest = server_argv(http_port, mqtt_port);
    argv.insert(argv.end(), rest.begin(), rest.end());
    // Without the connection caps, which would otherwise refuse the crowd before the
    // descriptors run out.
    started = std::make_unique<ChildProcess>(
        argv, dir.path(),
        std::vector<std::string>{"VELTRANE_MQTT_MAX_CONNECTIONS=0",
                                 "VELTRANE_MQTT_MAX_CONNECTIONS_PER_ADDRESS=0"});
    return started_by(*started, "MQTT broker started on", 20s);
  })) << started->output();
  ChildProcess& server = *started;

  MqttTestClient first(mqtt_port);
  ASSERT_EQ(first.connect("first"), 0);
  ASSERT_EQ(first.subscribe("fd/t", 0), 0);
  // Far more clients than descriptors: the later ones get no CONNACK.
  std::vector<std::unique_ptr<MqttTestClient>> crowd;
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<MqttTestClient>(mqtt_port);
    c->send(mqtt::encode(mqtt::client_connect("crowd-" + std::to_string(i))));
    crowd.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1s);
  for (auto& c : crowd) {
    const auto ack = c->next(50ms);
    if (ack && ack->type == PacketType::kConnack) ++accepted;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 100);
  // The broker goes on serving the client it has.
  EXPECT_TRUE(ping(first));
  crowd.clear();
  // With descriptors free again, new clients get in.
  EXPECT_TRUE(wait_until(
      [&] {
        MqttTestClient again(mqtt_port);
        return again.connect("again", true) == 0;
      },
      10s))
      << server.output();
  MqttTestClient pub(mqtt_port);
  ASSERT_EQ(pub.connect("pub"), 0);
  pub.publish("fd/t", "after");
  const auto got = first.next_of(PacketType::kPublish);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "after");
  server.write_stdin("\n");
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
