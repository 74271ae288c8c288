// The embedded broker's state across kill -9 of the real hub, restarted in the same folder:
// retained messages (set, replaced, cleared) and a persistent session with its subscriptions and
// the QoS 1 messages queued for it while its client was away come back; and every stream event
// answered "ok" reaches a persistent QoS 1 subscriber of the embedded broker (mosquitto_sub,
// clean session 0) at least once, through 20 kills at random moments while events arrive at
// 1,000 a second. The subscriber follows the hub to its new ports: one mosquitto_sub per run
// of the hub, all with the same client id, so that the session carries over.
// ctest labels: threads

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// "<topic> <payload in hex>" lines of mosquitto_sub -F "%t %x" (its debug lines start with
// "Client"), as topic -> payloads in arrival order.
std::multimap<std::string, std::string> messages_in(const std::string& output) {
  std::multimap<std::string, std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Client ", 0) == 0) continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    found.emplace(line.substr(0, space), from_hex(line.substr(space + 1)));
  }
  return found;
}

// The hub in folder, restarted there as often as asked; new ports when one was taken.
std::unique_ptr<RunningServer> start_hub(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    RunningServer::Options options;
    options.run_dir = folder;
    auto hub = std::make_unique<RunningServer>(options);
    const std::string out = hub->process().output();
    if (out.find("MQTT broker started on") != std::string::npos &&
        out.find("Successful connection to") != std::string::npos) {
      return hub;
    }
    wait_until(
        [&] {
          return hub->process().output().find("Successful connection to") != std::string::npos;
        },
        10s);
    if (hub->process().output().find("Successful connection to") != std::string::npos) return hub;
    hub->kill();
  }
  return nullptr;
}

std::unique_ptr<ChildProcess> subscriber(const RunningServer& hub, const std::string& id,
                                         const std::vector<std::string>& topics) {
  std::vector<std::string> argv = {"/usr/bin/stdbuf",
                                   "-oL",
                                   "/usr/bin/mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(hub.mqtt_port()),
                                   "-i",
                                   id,
                                   "-c",
                                   "-q",
                                   "1",
                                   "-F",
                                   "%t %x",
                                   "-d"};
  for (const auto& topic : topics) {
    argv.push_back("-t");
    argv.push_back(topic);
  }
  return std::make_unique<ChildProcess>(argv, hub.dir());
}

std::string publish(const RunningServer& hub, const std::string& arguments) {
  return shell_output("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(hub.mqtt_port()) +
                      " " + arguments + " 2>&1");
}

std::string stop_event(int n) {
  return "name=k" + std::to_string(n);
}

TEST(BrokerPersistenceTest, RetainedMessagesAndAPersistentSessionsQueueSurviveAKill) {
  TempDir folder;
  auto hub = start_hub(folder.path());
  ASSERT_TRUE(hub) << "the hub did not start";
  // Retained: set, replaced, one at QoS 0, one cleared again.
  for (const std::string args :
       {"-r -q 1 -t status/a -m first", "-r -q 1 -t status/a -m second", "-r -t status/c -m zero",
        "-r -q 1 -t status/b -m gone", "-r -q 1 -t status/b -n"}) {
    EXPECT_EQ(publish(*hub, args), "") << args;
  }
  // A persistent session subscribes, then its client goes away.
  auto away = subscriber(*hub, "keeper", {"news/#", "rtmp/#"});
  ASSERT_TRUE(away->wait_for_output("received SUBACK", 20s)) << away->output();
  away->send_signal(SIGTERM);
  away->wait_exit(10s);
  // Queued for it meanwhile: QoS 1 messages from an MQTT client, and stream events.
  constexpr int kNews = 300;
  std::string lines;
  for (int i = 0; i < kNews; ++i) lines += "n-" + std::to_string(i) + "\n";
  EXPECT_EQ(shell_output("printf '" + lines + "' | /usr/bin/mosquitto_pub -h 127.0.0.1 -p " +
                         std::to_string(hub->mqtt_port()) + " -q 1 -t news/x -l 2>&1"),
            "");
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) {
    const auto reply =
        raw_exchange(hub->http_port(), post_request("/api/rtmp/stop", stop_event(i)));
    ASSERT_NE(reply.response.find("{ \"message\": \"ok\" }"), std::string::npos) << reply.response;
  }
  hub->kill();

  hub = start_hub(folder.path());
  ASSERT_TRUE(hub) << "the hub did not start again";
  const std::string out = hub->process().output();
  EXPECT_NE(out.find("MQTT persistence in "), std::string::npos) << out;
  EXPECT_NE(out.find("1 persistent sessions"), std::string::npos) << out;
  // The session is there (CONNACK session present) with its queue, in order, nothing missing.
  auto back = subscriber(*hub, "keeper", {"news/#", "rtmp/#"});
  const auto all_arrived = [&] {
    const auto got = messages_in(back->output());
    if (got.count("news/x") < static_cast<std::size_t>(kNews)) return false;
    for (int i = 0; i < kEvents; ++i) {
      if (got.count("rtmp/stop/k" + std::to_string(i)) == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until(all_arrived, kBacklogTimeout))
      << back->output() << hub->process().output();
  const auto got = messages_in(back->output());
  std::vector<std::string> news;
  for (auto [it, end] = got.equal_range("news/x"); it != end; ++it) news.push_back(it->second);
  ASSERT_GE(news.size(), static_cast<std::size_t>(kNews));
  for (int i = 0; i < kNews; ++i) EXPECT_EQ(news[i], "n-" + std::to_string(i)) << i;
  // Events the broker had acknowledged come from its log; those the spool still held when the
  // kill came are sent again by the publisher too: at least once.
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_GE(got.count("rtmp/stop/k" + std::to_string(i)), 1u) << "event " << i;
  }
  // Kept retained messages go to a new subscriber, with the retain flag; the cleared one not.
  auto fresh = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h",
                               "127.0.0.1", "-p", std::to_string(hub->mqtt_port()), "-t",
                               "status/#", "-F", "%t %r %p", "-W", "3"},
      hub->dir());
  fresh->wait_exit(20s);
  EXPECT_NE(fresh->output().find("status/a 1 second\n"), std::string::npos) << fresh->output();
  EXPECT_NE(fresh->output().find("status/c 1 zero\n"), std::string::npos) << fresh->output();
  EXPECT_EQ(fresh->output().find("status/b"), std::string::npos) << fresh->output();
  back->send_signal(SIGTERM);
  EXPECT_EQ(hub->stop(), 0);
}

// A stop gives connected subscribers a bounded time to acknowledge and keeps what a persistent
// session still holds: a subscriber that never acknowledges holds the stop up about a second
// (no acknowledgement came), not the whole 5 s, and after the restart its session delivers every
// message again, the unacknowledged window and the queue behind it.
TEST(BrokerPersistenceTest, AStopKeepsWhatASubscriberDidNotAcknowledge) {
  TempDir folder;
  auto hub = start_hub(folder.path());
  ASSERT_TRUE(hub) << "the hub did not start";
  MqttTestClient holder(hub->mqtt_port());
  ASSERT_EQ(holder.connect("holder", false), 0);
  ASSERT_EQ(holder.subscribe("news/#", 1), 1);
  constexpr int kMessages = 1000;  // beyond the window of 400 in flight (mqtt_max_inflight)
  std::string lines;
  for (int i = 0; i < kMessages; ++i) lines += "h-" + std::to_string(i) + "\n";
  EXPECT_EQ(shell_output("printf '" + lines + "' | /usr/bin/mosquitto_pub -h 127.0.0.1 -p " +
                         std::to_string(hub->mqtt_port()) + " -q 1 -t news/h -l 2>&1"),
            "");
  ASSERT_TRUE(holder.next_of(mqtt::PacketType::kPublish, 10s)) << "the window was sent";
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(hub->stop(), 0);
  const double stop_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  EXPECT_LT(stop_seconds, 4.5) << "the drain gives up once nothing is acknowledged";

  hub = start_hub(folder.path());
  ASSERT_TRUE(hub) << "the hub did not start again";
  MqttTestClient back(hub->mqtt_port());
  ASSERT_EQ(back.connect("holder", false), 0);
  std::vector<std::string> got;
  while (got.size() < static_cast<std::size_t>(kMessages)) {
    const auto publish = back.next_of(mqtt::PacketType::kPublish, 20s);
    if (!publish) break;
    got.push_back(publish->payload);
    back.ack(mqtt::PacketType::kPuback, publish->packet_id);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], "h-" + std::to_string(i)) << i;
  EXPECT_EQ(hub->stop(), 0);
}

// Kill -9 of the hub at random moments while events arrive at 1,000 a second, the hub started
// again each time in the same folder, the subscriber a persistent session of the embedded
// broker: every event answered "ok" arrives at least once. In every other run the subscriber
// is away, so that events wait in its queue when the kill comes.
TEST(BrokerPersistenceTest, EveryAcceptedEventReachesAPersistentSubscriberAcrossKills) {
  TempDir folder;
  const char* kills_text = std::getenv("VELTRANE_KILL_TEST_KILLS");
  const int kills = kills_text ? std::atoi(kills_text) : 20;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_ms(100, 1500);
  std::vector<std::unique_ptr<ChildProcess>> subscribers;
  std::vector<int> accepted;
  int next = 0;
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<RunningServer> hub;
  for (int round = 0; round <= kills; ++round) {
    hub = start_hub(folder.path());
    ASSERT_TRUE(hub) << "the hub did not start";
    const bool present = round % 2 == 0 || round == kills;
    if (present) {
      subscribers.push_back(subscriber(*hub, "durable", {"rtmp/#"}));
      ASSERT_TRUE(subscribers.back()->wait_for_output("received SUBACK", 20s))
          << subscribers.back()->output();
    }
    const auto run_for = std::chrono::milliseconds(round < kills ? run_ms(random) : 1000);
    const auto started = Clock::now();
    int posted = 0;
    for (auto now = started; now - started < run_for; now = Clock::now()) {
      const int due = static_cast<int>((now - started) / 1ms);
      for (; posted < due; ++posted, ++next) {
        const auto reply =
            raw_exchange(hub->http_port(), post_request("/api/rtmp/stop", stop_event(next)));
        if (reply.response.find("{ \"message\": \"ok\" }") != std::string::npos) {
          accepted.push_back(next);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    if (round < kills) {
      hub->kill();
      // The subscriber of this run ends with its connection (mosquitto_sub would otherwise try
      // the old port again); the next run's subscriber takes the session up.
      if (present) {
        subscribers.back()->send_signal(SIGTERM);
        subscribers.back()->wait_exit(10s);
      }
    }
  }
  ASSERT_GT(accepted.size(), static_cast<std::size_t>(kills)) << "events were answered ok";
  const auto tally = [&] {
    std::map<int, int> copies;
    int foreign = 0;
    for (const auto& s : subscribers) {
      for (const auto& [topic, payload] : messages_in(s->output())) {
        const std::string prefix = "rtmp/stop/k";
        if (topic.rfind("rtmp/", 0) != 0) continue;  // mosquitto_sub's own lines
        if (topic.rfind(prefix, 0) != 0) {
          ++foreign;
          continue;
        }
        const int n = std::atoi(topic.c_str() + prefix.size());
        const std::string expected = " {\"name\" : \"k" + std::to_string(n) + "\"}";
        if (payload != expected) {
          if (foreign < 3) std::printf("FOREIGN %s %s\n", topic.c_str(), payload.c_str());
          ++foreign;
          continue;
        }
        ++copies[n];
      }
    }
    return std::make_pair(copies, foreign);
  };
  const auto arrived = [&] {
    const auto copies = tally().first;
    return std::all_of(accepted.begin(), accepted.end(),
                       [&](int n) { return copies.count(n) != 0; });
  };
  EXPECT_TRUE(wait_until(arrived, kBacklogTimeout)) << hub->process().output();
  std::this_thread::sleep_for(500ms);  // copies still on their way
  const auto [copies, foreign] = tally();
  const auto [missing, duplicates, most, missing_list] = delivery_of(accepted, copies);
  EXPECT_EQ(hub->stop(), 0) << hub->process().output();
  for (const auto& s : subscribers) s->send_signal(SIGTERM);
  std::printf("RESULT kills=%d accepted=%zu posted=%d missing=%d duplicates=%d foreign=%d\n", kills,
              accepted.size(), next, missing, duplicates, foreign);
  EXPECT_EQ(missing, 0) << missing_list;
  EXPECT_EQ(foreign, 0) << "messages with other bytes than an event's";
}

}  // namespace
