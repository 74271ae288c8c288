// ctest labels: postgres threads
// Fleet-wide admission on a real PostgreSQL 15 (tests/support/postgres-server) with three real
// hubs: 1,000 publish callbacks for one name at once, spread over the hubs, admit exactly one
// publisher; a hub killed with SIGKILL leaves its slot for at most the expiry bound while the
// others carry on; with the store stopped every callback is answered by the outage policy within
// its budget, and once the store is back the hubs decide through it again by themselves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include "common/secret_text.h"
#include "tests/support/postgres_suite.h"
#include "tests/support/test_support.h"
#include "users/schema.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunningServer;
using testing_support::TcpClient;
using testing_support::wait_until;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "shared-admission-secret";
constexpr const char* kKey = "sk_shared_admission_test_key_0123456789";
constexpr int kExpirySeconds = 3;
constexpr int kStreamKeysVersion = 2;  // the schema's version that made tbStreamKey

std::string publish_body(const std::string& name, int client, const std::string& key = kKey) {
  return "call=publish&name=" + name + "&clientid=" + std::to_string(client) +
         "&tcurl=rtmp://media-1:1935/live&app=live&addr=127.0.0.1&key=" + key;
}

std::string publish_request(const std::string& name, int client) {
  return testing_support::post_request(std::string("/api/rtmp/notice?token=") + kToken,
                                       publish_body(name, client));
}

int status_of(const std::string& response) {
  const std::string line = testing_support::status_line(response);
  return line.size() >= 12 ? std::atoi(line.c_str() + 9) : 0;
}

// One publish callback; its status and how long the answer took.
std::pair<int, Clock::duration> publish(int port, const std::string& name, int client) {
  const auto started = Clock::now();
  const auto exchange = testing_support::raw_exchange(port, publish_request(name, client), 20s);
  return {status_of(exchange.response), Clock::now() - started};
}

class SharedAdmission : public testing_support::PostgresSuite {
 protected:
  static void SetUpTestSuite() {
    PostgresSuite::SetUpTestSuite();
    if (!server_->started()) return;
    // The keys' table as the store's migration makes it, with one key for one publisher.
    for (const veltrane::Migration& m : veltrane::schema_migrations()) {
      if (m.version == kStreamKeysVersion) server_->psql(m.postgres);
    }
    server_->psql(
        "INSERT INTO \"tbStreamKey\"(\"digest\",\"label\",\"names\",\"max_publishers\") "
        "VALUES ('" +
        veltrane::secret_digest(kKey) + "','fleet','*',1)");
  }

  // A hub on the shared store; ready once its admission tables exist and it has beaten.
  static std::unique_ptr<RunningServer> hub(const std::string& policy = "refuse",
                                            const std::string& budget_ms = "200") {
    RunningServer::Options options;
    options.extra_env = {
        "VELTRANE_SHARED_STORE=" + server_->conninfo(),
        "VELTRANE_STREAM_ADMISSION=on",
        std::string("VELTRANE_STREAM_EVENTS_TOKEN=") + kToken,
        "VELTRANE_SHARED_STORE_HUB_EXPIRY_SECONDS=" + std::to_string(kExpirySeconds),
        "VELTRANE_ADMISSION_STORE_OUTAGE=" + policy,
        "VELTRANE_ADMISSION_STORE_BUDGET_MS=" + budget_ms,
        "VELTRANE_MEDIA_POLL_SECONDS=300"};
    options.ready_line = testing_support::kWebServerStartedLine;
    auto started = std::make_unique<RunningServer>(options);
    EXPECT_TRUE(started->process().wait_for_output("The shared store is reachable.", 30s))
        << started->process().output();
    return started;
  }
  static int hubs_beating() {
    const std::string count = server_->psql("SELECT count(*) FROM \"tbAdmissionHub\"");
    return count.starts_with("ERROR") ? 0 : std::atoi(count.c_str());
  }
  static std::string slots_of(const std::string& name) {
    return server_->psql("SELECT count(*) FROM \"tbAdmissionSlot\" WHERE \"name\"='" + name + "'");
  }
};

TEST_F(SharedAdmission, AThousandCallbacksOverThreeHubsAdmitExactlyOne) {
  server_->psql("DELETE FROM \"tbAdmissionHub\"");
  auto a = hub("refuse", "2000");
  auto b = hub("refuse", "2000");
  auto c = hub("refuse", "2000");
  ASSERT_TRUE(wait_until([] { return hubs_beating() == 3; }, 30s));
  const int ports[] = {a->http_port(), b->http_port(), c->http_port()};

  // Every connection made first, then every request sent, then every answer read.
  constexpr int kCallbacks = 1000;
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < kCallbacks; ++i) {
    clients.push_back(std::make_unique<TcpClient>(ports[i % 3]));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (int i = 0; i < kCallbacks; ++i) {
    ASSERT_TRUE(clients[i]->send_all(publish_request("race", i)));
  }
  std::map<int, int> statuses;
  for (auto& client : clients) {
    bool closed = false;
    ++statuses[status_of(client->receive_until_close(30s, &closed))];
  }
  EXPECT_EQ(statuses[200], 1) << "admitted";
  EXPECT_EQ(statuses[403], kCallbacks - 1) << "refused";
  EXPECT_EQ(slots_of("race"), "1");
  // The refusals say why.
  const auto again = testing_support::raw_exchange(ports[1], publish_request("race", 5000), 20s);
  EXPECT_EQ(status_of(again.response), 403);
  EXPECT_NE(again.response.find("already live"), std::string::npos) << again.response;
}

TEST_F(SharedAdmission, AKilledHubsSlotExpiresWhileTheOthersCarryOn) {
  auto a = hub();
  auto b = hub();
  std::string last;
  ASSERT_TRUE(wait_until(
      [&] {
        last = testing_support::raw_exchange(a->http_port(), publish_request("cam-kill", 1), 20s)
                   .response;
        return status_of(last) == 200;
      },
      20s))
      << last << a->process().output();
  EXPECT_EQ(slots_of("cam-kill"), "1");
  const auto second =
      testing_support::raw_exchange(b->http_port(), publish_request("cam-kill", 2), 20s).response;
  EXPECT_EQ(status_of(second), 403) << second;
  a->kill();
  const auto killed = Clock::now();
  // Hub b answers all along, and admits the name once a's slot expired.
  bool admitted = false;
  while (!admitted && Clock::now() - killed < 30s) {
    const auto [status, took] = publish(b->http_port(), "cam-kill", 3);
    ASSERT_TRUE(status == 200 || status == 403) << status;
    EXPECT_LT(took, 5s);
    admitted = status == 200;
    if (!admitted) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(admitted);
  // The bound, plus one beat of the surviving hub, plus slack for a loaded machine.
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(kExpirySeconds) + 10s);
  // Its own publisher ends: the slot goes at once.
  testing_support::raw_exchange(
      b->http_port(),
      testing_support::post_request(std::string("/api/rtmp/stop?token=") + kToken,
                                    "call=publish_done&name=cam-kill&clientid=3&tcurl=rtmp://"
                                    "media-1:1935/live&app=live"),
      10s);
  EXPECT_TRUE(wait_until([] { return slots_of("cam-kill") == "0"; }, 10s));
}

TEST_F(SharedAdmission, WithTheStoreStoppedCallbacksFollowThePolicyAndTheHubsReconnect) {
  auto refusing = hub("refuse");
  auto allowing = hub("allow");
  ASSERT_TRUE(wait_until([&] { return hubs_beating() >= 2; }, 30s));
  ASSERT_TRUE(server_->stop());
  // The outage: every answer within the budget and some slack, by the policy of each hub.
  const auto stopped = Clock::now();
  int client = 100;
  while (Clock::now() - stopped < 30s) {
    for (auto* running : {refusing.get(), allowing.get()}) {
      const auto exchange = testing_support::raw_exchange(
          running->http_port(), publish_request("outage-" + std::to_string(client), client), 10s);
      ++client;
      const int expected = running == allowing.get() ? 200 : 403;
      ASSERT_EQ(status_of(exchange.response), expected)
          << exchange.response << running->process().output();
      if (expected == 403) {
        EXPECT_NE(exchange.response.find("store unavailable"), std::string::npos);
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(refusing->process().wait_for_output("publishing is refused until it answers", 5s));
  EXPECT_TRUE(allowing->process().wait_for_output("publishing is allowed until it answers", 5s));

  ASSERT_TRUE(server_->start_again()) << server_->error();
  // By themselves: the next callbacks are decided by the store again.
  EXPECT_TRUE(wait_until(
      [&] { return publish(refusing->http_port(), "after-outage", 1).first == 200; }, 30s));
  // The allowing hub allows until it reaches the store again, then refuses the taken name.
  EXPECT_TRUE(wait_until(
      [&] { return publish(allowing->http_port(), "after-outage", 2).first == 403; }, 30s));
  EXPECT_TRUE(
      refusing->process().wait_for_output("Stream admission reaches the shared store again.", 5s));
}

}  // namespace
