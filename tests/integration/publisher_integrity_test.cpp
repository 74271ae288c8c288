// The hub's promise end to end: every stream event it answered "ok" reaches a persistent QoS 1
// subscriber (mosquitto_sub, clean session 0) with its own bytes, however often the publisher's
// connection to the broker is reset while events are on the wire. The real executable publishes
// through a relay (publisher_servers) that resets the connection to an external broker
// (mosquitto); the subscriber is connected to that broker directly. Events are posted over HTTP at
// 1,000 a second for 10 s, the connection reset at every half second it is up; then at 200 a second
// until ten resets have hit. And kill -9 of the hub itself, again and again, started anew in the
// same folder: the spool it finds there sends again what the broker had not acknowledged.
//
// VELTRANE_CUT_TEST_CUTS and VELTRANE_CUT_TEST_AFTER_MS ask for more resets, sooner after each
// reconnect, for a longer run by hand.
// ctest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publisher/event_spool.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// An event's name: its number, then letters that only this number has, so that other bytes in
// its place are never taken for it.
std::string name_of(int number) {
  std::string name = "e" + std::to_string(number) + "-";
  for (int i = 0; i < 16 + number % 48; ++i) name += static_cast<char>('a' + (number + i) % 26);
  return name;
}

std::string payload_of(const std::string& name) {
  return " {\"name\" : \"" + name + "\"}";
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The last n lines of the server's output, leaving out the line of each delivery.
std::string last_lines(const std::string& text, int n) {
  std::vector<std::string> kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("delivery confirmed") != std::string::npos) continue;
    kept.push_back(line);
  }
  std::string out;
  for (auto i = kept.size() > static_cast<std::size_t>(n) ? kept.size() - n : 0; i < kept.size();
       ++i)
    out += kept[i] + "\n";
  return out;
}

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

struct Tally {
  std::map<int, int> copies;  // event number -> copies received
  int foreign = 0;            // messages that are no event's topic with its own payload
};

// Reads mosquitto_sub's "<topic> <payload in hex>" lines (its debug lines start with "Client").
Tally tally(const std::string& output) {
  Tally t;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("rtmp/", 0) != 0) continue;
    const auto space = line.rfind(' ');
    const std::string topic = line.substr(0, space);
    const std::string name = topic.substr(topic.rfind('/') + 1);
    int number = -1;
    if (topic.rfind("rtmp/stop/e", 0) == 0) number = std::atoi(name.c_str() + 1);
    if (number >= 0 && name == name_of(number) &&
        from_hex(line.substr(space + 1)) == payload_of(name)) {
      ++t.copies[number];
    } else {
      ++t.foreign;
    }
  }
  return t;
}

TEST(PublisherIntegrityTest, EveryAcceptedEventReachesAPersistentSubscriberAcrossResets) {
  MosquittoBroker broker;
  const int mqtt_port = broker.port();
  TcpRelay relay(mqtt_port);
  RunningServer::Options options;
  options.extra_env = {"VELTRANE_PUBLISHER_SERVERS=tcp://127.0.0.1:" + std::to_string(relay.port()),
                       "VELTRANE_PUBLISHER_CLIENT_ID=hub-under-test"};
  RunningServer server(options);
  ChildProcess subscriber({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1",
                           "-p", std::to_string(mqtt_port), "-i", "integrity-subscriber", "-c",
                           "-q", "1", "-t", "rtmp/#", "-F", "%t %x", "-d"},
                          server.dir());
  ASSERT_TRUE(subscriber.wait_for_output("received SUBACK", 30s)) << subscriber.output();
  ASSERT_TRUE(server.process().wait_for_output("Successful connection to", 30s))
      << server.process().output();

  // More resets, each soon after the reconnect while the backlog is on the wire, on request.
  const int min_cuts = env_number("VELTRANE_CUT_TEST_CUTS", 10);
  const auto cut_after = std::chrono::milliseconds(env_number("VELTRANE_CUT_TEST_AFTER_MS", 300));
  constexpr auto kFullRate = 10s;
  const auto max_duration = std::chrono::seconds(60 + 6 * min_cuts);
  const auto up = [&] {
    // Up: the last line of the publisher's connection says it connected.
    const std::string out = server.process().output();
    const auto connected = out.rfind("Successful connection to");
    const auto lost = out.rfind("Connection lost cause: ");
    return connected != std::string::npos && (lost == std::string::npos || lost < connected);
  };
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto next_tick = started + 500ms;
  std::optional<Clock::time_point> up_since;  // as this loop saw it, in the second part
  int cuts = 0;
  int events = 0;
  int refused = 0;
  for (auto now = started; now - started < max_duration; now = Clock::now()) {
    const auto elapsed = now - started;
    const bool full_rate = elapsed < kFullRate;
    if (!full_rate && cuts >= min_cuts) break;
    const int due = full_rate ? static_cast<int>(elapsed / 1ms)
                              : static_cast<int>(kFullRate / 1ms + (elapsed - kFullRate) / 5ms);
    // Never more than a tick's worth at once, so that the resets keep their pace.
    for (int burst = 0; events < due && burst < 250; ++events, ++burst) {
      const auto reply = raw_exchange(server.http_port(),
                                      post_request("/api/rtmp/stop", "name=" + name_of(events)));
      if (reply.response.find("{ \"message\": \"ok\" }") == std::string::npos) ++refused;
    }
    if (full_rate && Clock::now() >= next_tick) {
      // A connection still in its handshake is left alone.
      if (up()) {
        relay.cut();
        ++cuts;
      }
      next_tick += 500ms;
    } else if (!full_rate) {
      if (!up_since && up()) up_since = Clock::now();
      if (up_since && Clock::now() - *up_since >= cut_after) {
        relay.cut();
        ++cuts;
        up_since.reset();
        // Until the loss is printed the output still says up.
        wait_until([&] { return !up(); }, 10s);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(refused, 0) << "every event is answered ok";
  ASSERT_GE(cuts, min_cuts) << "in " << max_duration.count() << " s; the server's last lines:\n"
                            << last_lines(server.process().output(), 30);

  ASSERT_TRUE(wait_until(
      [&] { return tally(subscriber.output()).copies.size() >= static_cast<std::size_t>(events); },
      kBacklogTimeout))
      << tally(subscriber.output()).copies.size() << " of " << events << " events arrived; "
      << "the server's last lines:\n"
      << last_lines(server.process().output(), 30);
  std::this_thread::sleep_for(500ms);  // copies still on their way

  const Tally t = tally(subscriber.output());
  const auto [missing, duplicates, most, missing_list] = delivery_of(events, t.copies);
  subscriber.send_signal(SIGTERM);
  const int exit_status = server.stop();
  const std::string out = server.process().output();
  const int overflows = count_of(out, "dropping the oldest");
  std::printf(
      "RESULT events=%d cuts=%d missing=%d foreign=%d duplicates=%d most_copies=%d "
      "overflow_lines=%d exit=%d\n",
      events, cuts, missing, t.foreign, duplicates, most, overflows, exit_status);
  EXPECT_EQ(exit_status, 0) << out;
  EXPECT_EQ(missing, 0) << missing_list;
  EXPECT_EQ(t.foreign, 0) << "messages with other bytes than an event's";
  EXPECT_EQ(overflows, 0) << out;
  // Only what was in flight at a cut comes again: at most the window, at each cut.
  EXPECT_LE(duplicates, cuts * 100);
  EXPECT_LE(most, 1 + cuts);
}

// Kill -9 of the hub at random moments while events arrive at 1,000 a second, the hub started
// again each time in the same folder: every event answered "ok" reaches the persistent
// subscriber at least once, sent again from the spool the next start finds. In every other run
// the broker cannot be reached (a closed relay), so that events wait when the kill comes.
//
// Against another broker (tests/cluster/spool_kill_rabbitmq.sh runs it on a RabbitMQ cluster):
// VELTRANE_KILL_TEST_BROKER_PORT is where the hub publishes, VELTRANE_KILL_TEST_SUBSCRIBER_PORT
// where the subscriber listens (another node), VELTRANE_KILL_TEST_USER and _PASSWORD the login
// of both.
TEST(PublisherIntegrityTest, EveryAcceptedEventSurvivesKillsOfTheHub) {
  const int external_port = env_number("VELTRANE_KILL_TEST_BROKER_PORT", 0);
  std::optional<MosquittoBroker> mosquitto;
  if (external_port == 0) mosquitto.emplace();
  const int publish_port = external_port != 0 ? external_port : mosquitto->port();
  const int subscribe_port = env_number("VELTRANE_KILL_TEST_SUBSCRIBER_PORT", publish_port);
  const char* user = std::getenv("VELTRANE_KILL_TEST_USER");
  const char* password = std::getenv("VELTRANE_KILL_TEST_PASSWORD");
  TcpRelay relay(publish_port);
  TempDir folder;
  std::vector<std::string> subscribe = {"/usr/bin/stdbuf",
                                        "-oL",
                                        "/usr/bin/mosquitto_sub",
                                        "-h",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(subscribe_port),
                                        "-i",
                                        "durable-subscriber",
                                        "-c",
                                        "-q",
                                        "1",
                                        "-t",
                                        "rtmp/#",
                                        "-F",
                                        "%t %x",
                                        "-d"};
  std::vector<std::string> env = {
      "VELTRANE_EMBEDDED_BROKER=off",
      "VELTRANE_PUBLISHER_SERVERS=tcp://127.0.0.1:" + std::to_string(relay.port()),
      "VELTRANE_PUBLISHER_CLIENT_ID=hub-killed"};
  if (user && password) {
    subscribe.insert(subscribe.end(), {"-u", user, "-P", password});
    env.push_back(std::string("VELTRANE_PUBLISHER_USER=") + user);
    env.push_back(std::string("VELTRANE_PUBLISHER_PASSWORD=") + password);
  }
  ChildProcess subscriber(subscribe, folder.path());
  ASSERT_TRUE(subscriber.wait_for_output("received SUBACK", 30s)) << subscriber.output();
  // Started in the same folder every time; a port taken in between is tried again with another.
  int http_port = 0;
  std::string last_start;  // what the last start that failed printed
  const auto start_hub = [&]() -> std::unique_ptr<ChildProcess> {
    for (int attempt = 0; attempt < 5; ++attempt) {
      http_port = free_port();
      auto hub = std::make_unique<ChildProcess>(
          std::vector<std::string>{VELTRANE_EXECUTABLE, "-d", "-h", std::to_string(http_port)},
          folder.path(), env);
      wait_until(
          [&] {
            const auto out = hub->output();
            return out.find("Embedded MQTT broker off") != std::string::npos ||
                   hub_port_taken(out) || !hub->running();
          },
          30s);
      if (hub->output().find("Embedded MQTT broker off") != std::string::npos) return hub;
      last_start = hub->output();
    }
    return nullptr;
  };

  const int kills = env_number("VELTRANE_KILL_TEST_KILLS", 20);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_ms(100, 1500);
  std::vector<int> accepted;
  int next = 0;
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<ChildProcess> hub;
  int set_aside_lines = 0;  // events the hub gave up on, in the runs that were killed
  for (int round = 0; round <= kills; ++round) {
    relay.set_open(round % 2 == 0 || round == kills);
    hub = start_hub();
    ASSERT_TRUE(hub) << "the hub did not start in round " << round << ":\n" << last_start;
    const auto run_for = std::chrono::milliseconds(round < kills ? run_ms(random) : 1000);
    const auto started = Clock::now();
    int posted = 0;
    for (auto now = started; now - started < run_for; now = Clock::now()) {
      const int due = static_cast<int>((now - started) / 1ms);
      for (; posted < due; ++posted, ++next) {
        const auto reply =
            raw_exchange(http_port, post_request("/api/rtmp/stop", "name=" + name_of(next)));
        if (reply.response.find("{ \"message\": \"ok\" }") != std::string::npos) {
          accepted.push_back(next);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    if (round < kills) {
      hub->send_signal(SIGKILL);
      hub->wait_exit(10s);
      set_aside_lines += static_cast<int>(count_of(hub->output(), " set aside: "));
    }
  }
  ASSERT_GT(accepted.size(), static_cast<std::size_t>(kills)) << "events were answered ok";
  const auto arrived = [&] {
    const Tally t = tally(subscriber.output());
    return std::all_of(accepted.begin(), accepted.end(),
                       [&](int n) { return t.copies.count(n) != 0; });
  };
  EXPECT_TRUE(wait_until(arrived, kBacklogTimeout)) << last_lines(hub->output(), 30);
  std::this_thread::sleep_for(500ms);  // copies still on their way
  const Tally t = tally(subscriber.output());
  const auto [missing, duplicates, most, missing_list] = delivery_of(accepted, t.copies);
  hub->write_stdin("\n");
  EXPECT_EQ(hub->wait_exit(30s), 0) << last_lines(hub->output(), 30);
  subscriber.send_signal(SIGTERM);
  set_aside_lines += static_cast<int>(count_of(hub->output(), " set aside: "));
  std::printf(
      "RESULT kills=%d accepted=%zu posted=%d missing=%d duplicates=%d foreign=%d set_aside=%d\n",
      kills, accepted.size(), next, missing, duplicates, t.foreign, set_aside_lines);
  EXPECT_EQ(missing, 0) << missing_list;
  EXPECT_EQ(t.foreign, 0) << "messages with other bytes than an event's";
}

// The hub answers its first requests while it is still starting: every event answered "ok" from
// the very first request on is in the spool, whatever comes next (here kill -9 right after a few
// answers, the broker unreachable). Three starts in one folder, the later ones opening a spool
// that holds the earlier ones' events; the spool is then read by the hub's own reader.
TEST(PublisherIntegrityTest, EveryEventAnsweredOkFromTheFirstRequestIsInTheSpool) {
  TcpRelay relay(free_port());
  relay.set_open(false);
  TempDir folder;
  const std::vector<std::string> env = {
      "VELTRANE_EMBEDDED_BROKER=off",
      "VELTRANE_PUBLISHER_SERVERS=tcp://127.0.0.1:" + std::to_string(relay.port()),
      "VELTRANE_PUBLISHER_CLIENT_ID=hub-starting"};
  constexpr int kAnswersPerStart = 20;
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> accepted;
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<ChildProcess> hub;
    int answered = 0;
    // A port taken before the hub binds it ends that hub; the next try takes another.
    for (int attempt = 0; attempt < 5 && answered == 0; ++attempt) {
      const int http_port = free_port();
      hub = std::make_unique<ChildProcess>(
          std::vector<std::string>{VELTRANE_EXECUTABLE, "-d", "-h", std::to_string(http_port)},
          folder.path(), env);
      // Requests from the moment the hub runs, before its port listens.
      const auto deadline = Clock::now() + 60s;
      while (answered < kAnswersPerStart && Clock::now() < deadline && hub->running()) {
        const std::string name = "start" + std::to_string(next++);
        const auto reply =
            raw_exchange(http_port, post_request("/api/rtmp/stop", "name=" + name), 5s);
        if (reply.response.find("{ \"message\": \"ok\" }") != std::string::npos) {
          accepted.push_back("rtmp/stop/" + name);
          ++answered;
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    }
    ASSERT_EQ(answered, kAnswersPerStart) << hub->output();
    hub->send_signal(SIGKILL);
    hub->wait_exit(10s);
  }

  veltrane::EventSpool spool;
  veltrane::EventSpool::Options options;
  options.folder = folder.path() / "spool";
  std::string error;
  ASSERT_TRUE(spool.open(options, error)) << error;
  std::set<std::string> held;
  for (std::vector<veltrane::EventSpool::Record> records;; records.clear()) {
    spool.read(1000, records);
    if (records.empty()) break;
    for (const auto& record : records) held.insert(record.topic);
  }
  std::string missing;
  for (const auto& topic : accepted) {
    if (held.count(topic) == 0) missing += topic + " ";
  }
  EXPECT_EQ(missing, "") << "answered ok, not in the spool";
}

}  // namespace
