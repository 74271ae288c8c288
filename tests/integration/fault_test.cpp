// Faults from outside: a kill -9 in the middle of user saves, floods of garbage and
// half-finished requests, a subscriber that stops reading, and the publisher's broker
// connection cut. Each runs against the real executable.
// ctest labels: threads
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "mqtt/mqtt_codec.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

using namespace veltrane;

using namespace testing_support;

namespace {

constexpr const char* kAdminDigest = kTestAdminDigest;

// Logs in as the first administrator; the "tkz=<id>" cookie, or "" on failure.
std::string admin_cookie(int port) {
  // The cookie runs from "tkz=" up to the first ';', so "Set-Cookie: tkz=abc; path=/" yields
  // "tkz=abc", ready for a Cookie header.
  const auto login =
      raw_exchange(port, post_request("/api/login", std::string("user=admin&pwd=") + kAdminDigest));
  const auto at = login.response.find("tkz=");
  if (at == std::string::npos) return "";
  return login.response.substr(at, login.response.find(';', at) - at);
}

// Resident memory in KiB, or -1 when /proc has no VmRSS line for the pid.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test; stol skips the spaces and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool version_answers(int port) {
  const auto reply = raw_exchange(port, "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  return reply.response.find("\"version\":\"1.0.0\"") != std::string::npos;
}

// A subscriber and a publisher on the broker exchange one message.
bool broker_relays(int port, const std::string& tag) {
  // Each tag gives its own client ids and topic, so rounds do not collide.
  MqttTestClient subscriber(port);
  MqttTestClient publisher(port);
  if (subscriber.connect("relay-sub-" + tag) != 0 || publisher.connect("relay-pub-" + tag) != 0) {
    return false;
  }
  // The subscription is made before the publish; a QoS 0 message sent earlier would not reach it.
  if (subscriber.subscribe("relay/" + tag, 0) != 0) return false;
  publisher.publish("relay/" + tag, "ping");
  const auto message = subscriber.next_of(mqtt::PacketType::kPublish, 10s);
  return message && message->payload == "ping";
}

}  // namespace

TEST(FaultTest, KillDuringUserSavesKeepsEveryAcknowledgedRow) {
  RunningServer server;
  const std::string cookie = admin_cookie(server.http_port());
  ASSERT_FALSE(cookie.empty()) << server.process().output();

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> count{0};
  std::vector<std::string> acknowledged;
  std::thread saver([&] {
    // The loop is bounded so the thread ends even if no kill ever arrives.
    for (int i = 0; i < 100000 && !stop; ++i) {
      const std::string user = "saver" + std::to_string(i);
      const auto reply =
          raw_exchange(server.http_port(),
                       post_request("/api/user_save", "user=" + user + "&pwd=p" + std::to_string(i),
                                    "Cookie: " + cookie + "\r\n"),
                       5s);
      // Only an "ok" reply counts as acknowledged; a reply cut short by the kill does not.
      if (reply.response.find("{ \"message\": \"ok\" }") != std::string::npos) {
        acknowledged.push_back(user);
        ++count;
      }
    }
  });
  // Kill once a good number of saves went through, in the middle of the burst.
  wait_until([&] { return count >= 40; }, 60s);
  server.process().send_signal(SIGKILL);
  // The stop flag is set only after the kill, so in-flight and later requests hit a dead server
  // and fail within their 5 s timeout instead of being acknowledged.
  stop = true;
  saver.join();
  // Wait for the process to be gone before opening the database, so nothing still writes to it
  // while it is checked.
  server.process().wait_exit(10s);
  // Guards against wait_until having timed out with too few acknowledged saves.
  ASSERT_GE(acknowledged.size(), 40u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((server.dir() / "data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  std::set<std::string> stored;
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT [user] FROM [tbUser]", -1, &rows, nullptr), SQLITE_OK);
  while (sqlite3_step(rows) == SQLITE_ROW) {
    stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  // Only acknowledged users must be present; rows from saves cut off by the kill may or may not
  // exist.
  for (const auto& user : acknowledged) {
    EXPECT_TRUE(stored.count(user)) << user << " was acknowledged but is missing";
  }
}

TEST(FaultTest, GarbageAndHalfFinishedRequestsDoNotStarveOthers) {
  RunningServer server;
  // A fixed seed makes the garbage the same on every run.
  std::mt19937 random(42);
  std::vector<std::unique_ptr<TcpClient>> hostile;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) {
      std::string garbage(1024, '\0');
      for (auto& c : garbage) c = static_cast<char>(random());
      auto mqtt_garbage = std::make_unique<TcpClient>(server.mqtt_port());
      mqtt_garbage->send_all(garbage);
      auto half_connect = std::make_unique<TcpClient>(server.mqtt_port());
      // The first 6 bytes of a CONNECT packet, so the broker waits for the rest.
      half_connect->send_all(mqtt::encode(mqtt::client_connect("half")).substr(0, 6));
      auto half_head = std::make_unique<TcpClient>(server.http_port());
      // The last header is left unfinished, so the request head never completes.
      half_head->send_all("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
      auto http_garbage = std::make_unique<TcpClient>(server.http_port());
      http_garbage->send_all(garbage);
      // Clients are kept in hostile across rounds, so by round 3 there are 360 open hostile
      // connections.
      hostile.push_back(std::move(mqtt_garbage));
      hostile.push_back(std::move(half_connect));
      hostile.push_back(std::move(half_head));
      hostile.push_back(std::move(http_garbage));
    }
    EXPECT_TRUE(version_answers(server.http_port())) << "round " << round;
    EXPECT_TRUE(broker_relays(server.mqtt_port(), std::to_string(round))) << "round " << round;
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST(FaultTest, SubscriberThatStopsReadingKeepsMemoryBounded) {
  RunningServer server;
  MqttTestClient stalled(server.mqtt_port());
  ASSERT_EQ(stalled.connect("stalled"), 0);
  // stalled matches every flood topic, including flood/end, and never drains its socket.
  ASSERT_EQ(stalled.subscribe("flood/#", 0), 0);  // from here on it never reads again

  MqttTestClient reader(server.mqtt_port());
  ASSERT_EQ(reader.connect("reader"), 0);
  ASSERT_EQ(reader.subscribe("flood/end", 0), 0);

  const long before = resident_kib(server.process().pid());
  MqttTestClient publisher(server.mqtt_port());
  ASSERT_EQ(publisher.connect("flooder"), 0);
  const std::string message = mqtt_publish_bytes("flood/data", std::string(1024, 'x'));
  std::string batch;
  // Each batch holds 256 publishes of 1 KiB payload; 400 batches make 102400 messages.
  for (int i = 0; i < 256; ++i) batch += message;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(publisher.send(batch));  // 100 MiB in all
  publisher.publish("flood/end", "done");

  // reader only subscribed to flood/end, so this arrives only if delivery to it was not blocked
  // behind stalled.
  const auto end = reader.next_of(mqtt::PacketType::kPublish, 60s);
  ASSERT_TRUE(end) << "a reading subscriber was held up by one that does not read";
  EXPECT_EQ(end->payload, "done");
  const long after = resident_kib(server.process().pid());
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine, so resident memory says nothing there.)
  EXPECT_LT(after - before, 64 * 1024)
      << "resident memory grew from " << before << " to " << after << " KiB";
#endif
  EXPECT_TRUE(version_answers(server.http_port()));
}

TEST(FaultTest, PublisherConnectionCutLosesNoEvent) {
  RunningServer::Options options;
  options.extra_args = {"-i", "hub-publisher"};
  RunningServer server(options);
  // Events are posted only once the publisher's broker connection is up.
  ASSERT_TRUE(server.process().wait_for_output("Successful connection to"))
      << server.process().output();

  MqttTestClient subscriber(server.mqtt_port());
  ASSERT_EQ(subscriber.connect("cluster-node"), 0);
  // subscribe returns the granted QoS; 1 means every rtmp event is acknowledged delivery.
  ASSERT_EQ(subscriber.subscribe("rtmp/#", 1), 1);

  auto post_event = [&](int i) {
    // Each stop event is expected on topic rtmp/stop/cut<i>.
    const auto reply = raw_exchange(server.http_port(),
                                    post_request("/api/rtmp/stop", "name=cut" + std::to_string(i)));
    return reply.response.find("{ \"message\": \"ok\" }") != std::string::npos;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post_event(i));

  {
    // The kernel aborts the publisher's connection; the publisher comes back on its own.
    ASSERT_TRUE(cut_hub_publisher(server)) << shell_output("ss -tlnp; ss -tnp");
    ASSERT_TRUE(server.process().wait_for_output("Connection lost cause"))
        << server.process().output();
    // These 20 events are posted after the loss was logged, while the publisher may still be
    // reconnecting.
    for (int i = 5; i < 25; ++i) ASSERT_TRUE(post_event(i));
  }
  std::set<std::string> received;
  wait_until(
      [&] {
        // Drains packets until 200 ms pass with none; each QoS 1 publish is acked.
        while (auto packet = subscriber.next(200ms)) {
          if (packet->type != mqtt::PacketType::kPublish) continue;
          received.insert(packet->topic);
          if (packet->qos == 1) subscriber.ack(mqtt::PacketType::kPuback, packet->packet_id);
        }
        // received is a set of topics, so duplicate deliveries count once.
        return received.size() >= 25;
      },
      30s);
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(received.count("rtmp/stop/cut" + std::to_string(i))) << "event " << i << " lost";
  }
  // The publisher came back on its own.
  EXPECT_TRUE(wait_until([&] {
    const auto output = server.process().output();
    // The success line must appear after the loss line; if no loss line exists, the search starts
    // at npos and fails.
    return output.find("Successful connection to", output.find("Connection lost cause")) !=
           std::string::npos;
  })) << server.process().output();
}
