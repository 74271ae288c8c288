// Connection caps on the real executable: a hostile client that opens more connections than a
// cap allows (in all for HTTP, from the hub's own address for MQTT) gets the surplus refused with
// one line per episode, while the other protocol keeps its share and the hub's own publisher,
// whose connection is cut meanwhile, gets back in through the reserve and delivers events.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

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
  bool cut_publisher() { return cut_hub_publisher(*server_); }
  std::string hub_door_port() { return testing_support::hub_door_port(*server_); }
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
  // The watcher holds 1 of 127.0.0.1's 5 (the hub's publisher comes through its own door and
  // counts under no cap); the crowd takes the rest.
  MqttTestClient watcher(server_->mqtt_port());
  subscribe(watcher);
  std::vector<std::unique_ptr<MqttTestClient>> crowd;
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(std::make_unique<MqttTestClient>(server_->mqtt_port()));
    ASSERT_EQ(crowd.back()->connect("crowd-" + std::to_string(i)), 0);
  }
  // Over the cap an ordinary login is told the server is unavailable.
  for (int i = 0; i < 4; ++i) {
    MqttTestClient over(server_->mqtt_port());
    EXPECT_EQ(over.connect("over-" + std::to_string(i)), 3);
  }
  EXPECT_TRUE(version_answers());
  // The hub's connection is cut: it comes back beside the crowded address and delivers.
  ASSERT_TRUE(cut_publisher()) << shell_output("ss -tnp");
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

// Connections closed with a reset, so that no port of 127.0.0.x stays in TIME_WAIT.
void reset_close(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

TEST_F(ConnectionCaps, NoFloodAtTheCapsKeepsTheHubsPublisherOut) {
  ASSERT_NO_FATAL_FAILURE(
      start({"VELTRANE_MQTT_MAX_CONNECTIONS=20", "VELTRANE_MQTT_MAX_CONNECTIONS_PER_ADDRESS=5"}));
  MqttTestClient watcher(server_->mqtt_port());
  subscribe(watcher);
  // Every place is taken: the watcher and 19 logged-in clients from four other addresses.
  std::vector<std::unique_ptr<MqttTestClient>> crowd;
  for (int n = 0; n < 19; ++n) {
    const std::string source = "127.0.0." + std::to_string(2 + n / 5);
    crowd.push_back(std::make_unique<MqttTestClient>(server_->mqtt_port(), source.c_str()));
    ASSERT_EQ(crowd.back()->connect("crowd-" + std::to_string(n)), 0) << n;
  }
  // A fifth address opens about 150 silent connections a second, each held for a second (the
  // reserve over the caps fills at once), for at most 20 s.
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_count{0};
  std::thread flood([&] {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::unique_ptr<TcpClient>>> held;
    const auto end = Clock::now() + 20s;
    while (flooding && Clock::now() < end) {
      held.emplace_back(Clock::now(),
                        std::make_unique<TcpClient>(server_->mqtt_port(), "127.0.0.6"));
      ++flood_count;
      while (Clock::now() - held.front().first > 1s) {
        reset_close(held.front().second->fd());
        held.pop_front();
      }
      std::this_thread::sleep_for(6ms);
    }
    for (auto& [when, c] : held) reset_close(c->fd());
  });
  struct StopFlood {
    std::atomic<bool>& flooding;
    std::thread& flood;
    ~StopFlood() {
      flooding = false;
      if (flood.joinable()) flood.join();
    }
  } stop_flood{flooding, flood};

  EXPECT_TRUE(wait_until([&] { return flood_count >= 60; }, 10s));
  MqttTestClient over(server_->mqtt_port(), "127.0.0.7");
  EXPECT_NE(over.connect("over"), 0);
  // The hub's connection is cut during the flood: it comes back through its own door, which
  // takes nobody else's login.
  ASSERT_TRUE(cut_publisher()) << shell_output("ss -tlnp; ss -tnp");
  EXPECT_TRUE(wait_until([&] { return count_of(output(), "Successful connection to") >= 2; }, 30s))
      << output();
  MqttTestClient stranger(std::stoi(hub_door_port()));
  EXPECT_EQ(stranger.connect("stranger"), mqtt::kConnectNotAuthorized);
  EXPECT_TRUE(event_arrives(watcher, "during-flood"));
  flooding = false;
  flood.join();
  EXPECT_NE(output().find("used the hub's own door without the hub's login: refused"),
            std::string::npos);
  for (auto& c : crowd) reset_close(c->fd());
}

}  // namespace
