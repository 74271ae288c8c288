// The broker's guards against one client taking its memory or guessing its password, on the real
// executable with hostile clients that cross each bound: sessions in all and per address,
// the subscription bytes of all sessions, absent persistent sessions expiring (and the memory
// they held given back to the system), and the -u login throttled as the HTTP login is, without
// holding up anyone else.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

class BrokerGuards : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env, std::vector<std::string> args = {}) {
    RunningServer::Options options;
    options.extra_env = std::move(env);
    options.extra_args = std::move(args);
    server_ = std::make_unique<RunningServer>(options);
    ASSERT_TRUE(server_->process().wait_for_output("Successful connection to"))
        << server_->process().output();
  }
  int port() const { return server_->mqtt_port(); }
  std::string output() { return server_->process().output(); }
  // The server's resident memory in KiB.
  long rss_kib() {
    std::ifstream status("/proc/" + std::to_string(server_->process().pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // A persistent client from source that connects and goes away; the CONNACK code.
  int leave_session(const char* source, const std::string& id) {
    MqttTestClient c(port(), source);
    const int code = c.connect(id, false);
    if (code == 0) c.disconnect();
    return code;
  }
  std::unique_ptr<RunningServer> server_;
};

TEST_F(BrokerGuards, SessionsAreBoundedInAllAndPerAddress) {
  ASSERT_NO_FATAL_FAILURE(
      start({"VELTRANE_MQTT_MAX_SESSIONS=7", "VELTRANE_MQTT_MAX_SESSIONS_PER_ADDRESS=3"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(leave_session("127.0.0.2", "a-" + std::to_string(i)), 0);
  EXPECT_EQ(leave_session("127.0.0.2", "a-3"), mqtt::kConnectServerUnavailable);
  // A session that is kept takes no new place when its client comes back.
  EXPECT_EQ(leave_session("127.0.0.2", "a-0"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(leave_session("127.0.0.3", "b-" + std::to_string(i)), 0);
  EXPECT_EQ(leave_session("127.0.0.4", "c-0"), 0);
  EXPECT_EQ(leave_session("127.0.0.4", "c-1"), mqtt::kConnectServerUnavailable);
  // A clean-session client needs a session too; the hub's own publisher never waits for one.
  MqttTestClient clean(port(), "127.0.0.5");
  EXPECT_EQ(clean.connect("clean"), mqtt::kConnectServerUnavailable);
  // Each refusal is printed once; the line may follow its CONNACK by a moment.
  const std::string per_address =
      "MQTT session from 127.0.0.2 refused: 3 sessions open from that address, the most allowed "
      "(mqtt_max_sessions_per_address)\n";
  const std::string in_all =
      "MQTT session from 127.0.0.4 refused: 7 sessions open, the most allowed "
      "(mqtt_max_sessions)\n";
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string out = output();
        return count_of(out, per_address) >= 1 && count_of(out, in_all) >= 1;
      },
      10s))
      << output();
  const std::string out = output();
  EXPECT_EQ(count_of(out, per_address), 1u) << out;
  EXPECT_EQ(count_of(out, in_all), 1u) << out;
}

TEST_F(BrokerGuards, SubscriptionBytesOfAllSessionsAreBounded) {
  ASSERT_NO_FATAL_FAILURE(start({"VELTRANE_MQTT_MAX_SUBSCRIPTION_BYTES_TOTAL=20000"}));
  // Filters of 1,000 bytes, each counted with 128 more: 17 fit in 20,000.
  const auto filter = [](int i) { return "f/" + std::to_string(i) + "/" + std::string(990, 'x'); };
  MqttTestClient hoarder(port());
  ASSERT_EQ(hoarder.connect("hoarder", false), 0);
  std::vector<int> codes;
  for (int i = 0; i < 20; ++i) codes.push_back(hoarder.subscribe(filter(i), 0, i + 1));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 17);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), mqtt::kSubscriptionFailure), 3);
  MqttTestClient other(port());
  ASSERT_EQ(other.connect("other"), 0);
  EXPECT_EQ(other.subscribe(filter(100), 0, 1), mqtt::kSubscriptionFailure);
  // The hoarder's persistent session is ended by a clean one: its bytes are free again.
  hoarder.disconnect();
  MqttTestClient again(port());
  ASSERT_EQ(again.connect("hoarder", true), 0);
  EXPECT_EQ(other.subscribe(filter(100), 0, 2), 0);
  wait_until(
      [&] { return count_of(output(), "(mqtt_max_subscription_bytes_total), refused\n") >= 2; },
      10s);
  EXPECT_EQ(count_of(output(), "(mqtt_max_subscription_bytes_total), refused\n"), 2u)
      << "once per session: " << output();
}

TEST_F(BrokerGuards, AbsentSessionsExpireAndTheirMemoryIsGivenBack) {
  ASSERT_NO_FATAL_FAILURE(start({"VELTRANE_MQTT_SESSION_EXPIRY_SECONDS=3"}));
  const long before = rss_kib();
  // 20 persistent clients with 500 filters of 1,000 bytes each subscribe and go away.
  for (int c = 0; c < 20; ++c) {
    MqttTestClient client(port());
    ASSERT_EQ(client.connect("heavy-" + std::to_string(c), false), 0);
    mqtt::Subscribe subscribe{1, {}};
    for (int i = 0; i < 500; ++i) {
      subscribe.filters.emplace_back(
          "h/" + std::to_string(c) + "/" + std::to_string(i) + "/" + std::string(990, 'y'), 0);
    }
    ASSERT_TRUE(client.send(mqtt::encode(subscribe)));
    const auto suback = client.next_of(PacketType::kSuback, 20s);
    ASSERT_TRUE(suback);
    ASSERT_EQ(suback->codes, std::vector<std::uint8_t>(500, 0));
    client.disconnect();
  }
  const long grown = rss_kib();
  EXPECT_GT(grown - before, 8 * 1024) << "KiB: " << before << " -> " << grown;
  // (The sweep may remove them in more than one round.)
  const auto removed = [&] {
    const std::string out = output();
    const std::regex line(R"(MQTT: (\d+) persistent sessions away for over 3 s removed)");
    int sum = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
      sum += std::stoi((*it)[1].str());
    }
    return sum;
  };
  ASSERT_TRUE(wait_until([&] { return removed() == 20; }, 30s)) << output();
#if defined(__SANITIZE_ADDRESS__)
  // The hub under test is built as this test is: AddressSanitizer keeps freed memory in
  // quarantine, so resident memory says nothing of what was given back.
  const bool given_back = true;
#else
  const bool given_back =
      wait_until([&] { return rss_kib() - before < (grown - before) / 3; }, 10s);
#endif
  const long after = rss_kib();
  EXPECT_TRUE(given_back) << "KiB: " << before << " -> " << grown << " -> " << after;
  std::printf(
      "resident memory: %ld KiB at start, %ld KiB with the sessions, %ld KiB after expiry\n",
      before, grown, after);
  // Nothing is left to come back to.
  MqttTestClient back(port());
  mqtt::Connect connect = mqtt::client_connect("heavy-0", false);
  ASSERT_TRUE(back.send(mqtt::encode(connect)));
  const auto connack = back.next_of(PacketType::kConnack);
  ASSERT_TRUE(connack);
  EXPECT_FALSE(connack->session_present);
}

TEST_F(BrokerGuards, GuessedMqttPasswordsAreThrottledWithoutHoldingUpOthers) {
  ASSERT_NO_FATAL_FAILURE(start({}, {"-u", "alice", "wonderland"}));
  const auto login = [&](const char* source, const std::string& password,
                         std::chrono::milliseconds timeout = 10s) {
    MqttTestClient c(port(), source);
    auto packet = mqtt::client_connect("guess");
    packet.user_name = "alice";
    packet.password = password;
    if (!c.send(mqtt::encode(packet))) return -1;
    const auto connack = c.next_of(PacketType::kConnack, timeout);
    return connack ? static_cast<int>(connack->return_code) : -1;
  };
  // The free failures, then two more once each delay has passed: the next one waits 4 s.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("127.0.0.2", "wrong"), 4) << i;
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(login("127.0.0.2", "wrong"), 4);
  std::this_thread::sleep_for(2100ms);
  ASSERT_EQ(login("127.0.0.2", "wrong"), 4);

  // The right password from that address is throttled too: answered 5, after the delay. A guess
  // at the name from a fresh address is refused as any wrong password (4), and since the name
  // has failed from another address that fresh address is held back at once, as for HTTP logins
  // (its next attempt waits). The broker meanwhile serves everyone else at once, and the right
  // password from an address that is not itself held back gets in: a name is never locked.
  const auto ask = [&](MqttTestClient& c, const std::string& id, const std::string& password) {
    auto packet = mqtt::client_connect(id);
    packet.user_name = "alice";
    packet.password = password;
    return c.send(mqtt::encode(packet));
  };
  MqttTestClient throttled(port(), "127.0.0.2");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(ask(throttled, "right", "wonderland"));
  EXPECT_EQ(login("127.0.0.4", "wrong", 1500ms), 4);
  MqttTestClient held(port(), "127.0.0.4");
  ASSERT_TRUE(ask(held, "again", "wrong"));
  EXPECT_EQ(login("127.0.0.3", "wonderland", 1500ms), 0);
  EXPECT_FALSE(throttled.next(0ms)) << "answered before the others";
  const auto connack = throttled.next_of(PacketType::kConnack, 10s);
  ASSERT_TRUE(connack);
  EXPECT_EQ(connack->return_code, mqtt::kConnectNotAuthorized);
  EXPECT_FALSE(held.next(0ms)) << "the fresh address is held back after its failure";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(
      count_of(output(), "MQTT: failed logins from 127.0.0.2: further attempts are slowed down\n"),
      1u)
      << output();
}

}  // namespace
