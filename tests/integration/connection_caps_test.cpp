// Connection caps on the real executable: a hostile client that opens more connections than a
// cap allows (in all for HTTP, from the hub's own address for MQTT) gets the surplus refused with
// one line per episode, while the other protocol keeps its share and the hub's own publisher,
// whose connection is cut meanwhile, gets back in through the reserve and delivers events.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

// The output of a shell command.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// True once the server has closed c's connection (without waiting).
bool closed_by_server(TcpClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char byte = 0;
  return recv(c.fd(), &byte, 1, MSG_PEEK) <= 0;
}

class ConnectionCaps : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env) {
    RunningServer::Options options;
    options.extra_env = std::move(env);
    server_ = std::make_unique<RunningServer>(options);
    ASSERT_TRUE(server_->process().wait_for_output("Successful connection to"))
        << server_->process().output();
  }
  std::string output() { return server_->process().output(); }
  bool version_answers() {
    const auto reply = raw_exchange(
        server_->http_port(), "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return reply.response == kVersionReply;
  }
  void subscribe(MqttTestClient& c) {
    ASSERT_EQ(c.connect("watcher"), 0);
    ASSERT_EQ(c.subscribe("rtmp/#", 1, 1), 1);
  }
  // Posts a real stream event; true when the subscriber c then gets it from the hub.
  bool event_arrives(MqttTestClient& c, const std::string& name) {
    const auto reply =
        raw_exchange(server_->http_port(), post_request("/api/rtmp/stop", "name=" + name));
    if (reply.response.find("{ \"message\": \"ok\" }") == std::string::npos) return false;
    while (auto p = c.next_of(PacketType::kPublish, 15s)) {
      if (p->qos == 1) c.ack(PacketType::kPuback, p->packet_id);
      if (p->topic == "rtmp/stop/" + name) return true;
    }
    return false;
  }
  // Resets the hub publisher's own connection to its broker, as a broken network would: the
  // hub's socket to the MQTT port is found by its process id.
  bool cut_publisher() {
    const std::string port = std::to_string(server_->mqtt_port());
    const std::string pid = "pid=" + std::to_string(server_->process().pid()) + ",";
    const std::string sockets =
        shell("ss -Htnp state established dst 127.0.0.1 dport = :" + port + " 2>/dev/null");
    std::size_t at = sockets.find(pid);
    if (at == std::string::npos) return false;
    const std::size_t line =
        sockets.rfind('\n', at) == std::string::npos ? 0 : sockets.rfind('\n', at) + 1;
    // "<recv-q> <send-q> 127.0.0.1:<local port> 127.0.0.1:<port> users:..."
    const std::size_t colon = sockets.find("127.0.0.1:", line);
    if (colon == std::string::npos || colon > at) return false;
    const std::string local = sockets.substr(colon + 10, sockets.find(' ', colon) - colon - 10);
    shell("ss -K dst 127.0.0.1 dport = :" + port + " sport = :" + local + " >/dev/null 2>&1");
    return true;
  }
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ConnectionCaps, SlowHttpCrowdLeavesMqttAndTheHubsEventsAlone) {
  ASSERT_NO_FATAL_FAILURE(
      start({"VELTRANE_HTTP_MAX_CONNECTIONS=20", "VELTRANE_HTTP_MAX_CONNECTIONS_PER_ADDRESS=8"}));
  MqttTestClient watcher(server_->mqtt_port());
  subscribe(watcher);
  // 4 addresses x 8 silent connections against 20 in all: the last 12 are closed at once.
  std::vector<std::unique_ptr<TcpClient>> crowd;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 8; ++i) {
      crowd.push_back(std::make_unique<TcpClient>(server_->http_port(), source));
      ASSERT_TRUE(crowd.back()->connected());
    }
  }
  // (Well within the 30 s the web server gives a silent connection.)
  const auto refused = [&] {
    std::size_t closed = 0;
    for (auto& c : crowd) closed += closed_by_server(*c) ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(wait_until([&] { return refused() >= 12; }, 10s)) << refused();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(refused(), 12u);
  // The HTTP share is full: another client is refused, yet MQTT takes new clients.
  EXPECT_FALSE(version_answers());
  MqttTestClient newcomer(server_->mqtt_port());
  EXPECT_EQ(newcomer.connect("newcomer"), 0);
  // The crowd goes; HTTP answers again and the hub's events still come through.
  // Reset, not closed: a closing client keeps its port from 127.0.0.x in TIME_WAIT, which would
  // keep a later server from binding that port on 0.0.0.0.
  for (auto& c : crowd) {
    const linger reset{1, 0};
    setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  crowd.clear();
  EXPECT_TRUE(wait_until([&] { return version_answers(); }));
  EXPECT_TRUE(event_arrives(watcher, "after-http-crowd"));
  const std::string out = output();
  EXPECT_EQ(count_of(out, "connections open, the most allowed (http_max_connections)\n"), 1u)
      << out;
  EXPECT_EQ(count_of(out,
                     "HTTP connection from 127.0.0.4 refused: 20 connections open, the most "
                     "allowed (http_max_connections)\n"),
            1u)
      << out;
}

TEST_F(ConnectionCaps, MqttCrowdOnTheHubsAddressCannotShutOutItsPublisher) {
  ASSERT_NO_FATAL_FAILURE(
      start({"VELTRANE_MQTT_MAX_CONNECTIONS=50", "VELTRANE_MQTT_MAX_CONNECTIONS_PER_ADDRESS=5"}));
  // The hub's publisher and the watcher hold 2 of 127.0.0.1's 5; the crowd takes the rest.
  MqttTestClient watcher(server_->mqtt_port());
  subscribe(watcher);
  std::vector<std::unique_ptr<MqttTestClient>> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(std::make_unique<MqttTestClient>(server_->mqtt_port()));
    ASSERT_EQ(crowd.back()->connect("crowd-" + std::to_string(i)), 0);
  }
  // Over the cap an ordinary login is told the server is unavailable.
  for (int i = 0; i < 4; ++i) {
    MqttTestClient over(server_->mqtt_port());
    EXPECT_EQ(over.connect("over-" + std::to_string(i)), 3);
  }
  EXPECT_TRUE(version_answers());
  // The hub's connection is cut: it comes back from the crowded address and delivers.
  ASSERT_TRUE(cut_publisher()) << shell("ss -tnp");
  ASSERT_TRUE(wait_until([&] { return count_of(output(), "Successful connection to") >= 2; }, 30s))
      << output();
  EXPECT_TRUE(event_arrives(watcher, "after-mqtt-crowd"));
  const std::string out = output();
  EXPECT_EQ(count_of(out,
                     "MQTT connection from 127.0.0.1 refused: 5 connections open from that "
                     "address, the most allowed (mqtt_max_connections_per_address)\n"),
            1u)
      << out;
}

}  // namespace
