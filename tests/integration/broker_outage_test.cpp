// An outage of the external broker under load: the real hub publishes (embedded broker off)
// through a relay to mosquitto, a persistent QoS 1 subscriber listens on mosquitto itself. Events
// are posted at 1,000 a second; the relay resets the hub's connection and refuses every new one
// for 60 s (20 s under the sanitizers; VELTRANE_OUTAGE_SECONDS asks for another length), then
// lets it through again while events still come. Every event answered "ok" arrives, with its own
// bytes; the test prints how fast the spool's backlog went out once the broker was back.
// ctest labels: threads

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultOutageSeconds = 20;
#else
constexpr int kDefaultOutageSeconds = 60;
#endif

// Copies of each event "o<n>" that arrived with its own payload; others count as foreign.
std::map<int, int> arrivals(const std::string& output, int& foreign) {
  std::map<int, int> copies;
  foreign = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("rtmp/", 0) != 0) continue;
    const auto space = line.rfind(' ');
    const std::string topic = line.substr(0, space);
    const std::string prefix = "rtmp/stop/o";
    const int n = topic.rfind(prefix, 0) == 0 ? std::atoi(topic.c_str() + prefix.size()) : -1;
    if (n >= 0 &&
        from_hex(line.substr(space + 1)) == " {\"name\" : \"o" + std::to_string(n) + "\"}") {
      ++copies[n];
    } else {
      ++foreign;
    }
  }
  return copies;
}

TEST(BrokerOutageTest, NothingAcceptedDuringAMinuteWithoutTheBrokerIsLost) {
  const char* asked = std::getenv("VELTRANE_OUTAGE_SECONDS");
  const auto outage = std::chrono::seconds(asked ? std::atoi(asked) : kDefaultOutageSeconds);
  MosquittoBroker broker;
  TcpRelay relay(broker.port());
  RunningServer::Options options;
  options.ready_line = "Successful connection to";
  options.extra_env = {"VELTRANE_EMBEDDED_BROKER=off",
                       "VELTRANE_PUBLISHER_SERVERS=tcp://127.0.0.1:" + std::to_string(relay.port()),
                       "VELTRANE_PUBLISHER_CLIENT_ID=hub-outage"};
  RunningServer hub(options);
  ChildProcess subscriber({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1",
                           "-p", std::to_string(broker.port()), "-i", "outage-subscriber", "-c",
                           "-q", "1", "-t", "rtmp/#", "-F", "%t %x", "-d"},
                          hub.dir());
  ASSERT_TRUE(subscriber.wait_for_output("received SUBACK", 30s)) << subscriber.output();
  ASSERT_TRUE(hub.process().wait_for_output("Successful connection to", 30s))
      << hub.process().output();

  using Clock = std::chrono::steady_clock;
  std::vector<int> accepted;  // before and during the outage
  std::vector<int> later;     // after it, posted while the backlog goes out
  int next = 0;
  // Posts at 1,000 events a second for the given time.
  const auto post_for = [&](std::chrono::milliseconds length, std::vector<int>& into) {
    const auto started = Clock::now();
    int posted = 0;
    for (auto now = started; now - started < length; now = Clock::now()) {
      const int due = static_cast<int>((now - started) / 1ms);
      for (int burst = 0; posted < due && burst < 250; ++posted, ++next, ++burst) {
        const auto reply = raw_exchange(
            hub.http_port(), post_request("/api/rtmp/stop", "name=o" + std::to_string(next)));
        if (reply.response.find("{ \"message\": \"ok\" }") != std::string::npos) {
          into.push_back(next);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  const auto arrived = [&](const std::vector<int>& events) {
    int ignored = 0;
    const auto copies = arrivals(subscriber.output(), ignored);
    return std::all_of(events.begin(), events.end(), [&](int n) { return copies.count(n) != 0; });
  };
  post_for(2s, accepted);
  relay.set_open(false);
  relay.cut();
  post_for(outage, accepted);
  int ignored = 0;
  const std::size_t arrived_before = arrivals(subscriber.output(), ignored).size();
  const std::size_t connections_before =
      count_of(hub.process().output(), "Successful connection to");
  relay.set_open(true);
  const auto back = Clock::now();
  // Events go on coming while the backlog goes out; the backlog's time ends when the last event
  // accepted during the outage has arrived.
  std::thread poster([&] { post_for(3s, later); });
  // The replay's rate is counted from the reconnection (after the publisher's pause between
  // tries) to the backlog's last event.
  wait_until(
      [&] {
        return count_of(hub.process().output(), "Successful connection to") > connections_before;
      },
      30s);
  const auto reconnected = Clock::now();
  const bool backlog_out = wait_until([&] { return arrived(accepted); }, kBacklogTimeout);
  const double replay_seconds = std::chrono::duration<double>(Clock::now() - reconnected).count();
  const double reconnect_seconds = std::chrono::duration<double>(reconnected - back).count();
  poster.join();
  EXPECT_TRUE(backlog_out) << hub.process().output();
  accepted.insert(accepted.end(), later.begin(), later.end());
  EXPECT_TRUE(wait_until([&] { return arrived(accepted); }, kBacklogTimeout))
      << hub.process().output();
  std::this_thread::sleep_for(500ms);  // copies still on their way
  int foreign = 0;
  const auto copies = arrivals(subscriber.output(), foreign);
  const auto [missing, duplicates, most, missing_list] = delivery_of(accepted, copies);
  EXPECT_EQ(hub.stop(), 0) << hub.process().output();
  subscriber.send_signal(SIGTERM);
  const std::size_t waiting = accepted.size() - later.size() - arrived_before;
  std::printf(
      "RESULT outage_s=%lld accepted=%zu waiting_at_return=%zu reconnect_s=%.2f "
      "backlog_out_s=%.2f replay_events_per_s=%.0f missing=%d duplicates=%d foreign=%d\n",
      static_cast<long long>(outage.count()), accepted.size(), waiting, reconnect_seconds,
      replay_seconds, replay_seconds > 0 ? static_cast<double>(waiting) / replay_seconds : 0.0,
      missing, duplicates, foreign);
  EXPECT_EQ(missing, 0) << missing_list;
  EXPECT_EQ(foreign, 0) << "messages with other bytes than an event's";
  EXPECT_GE(accepted.size(), static_cast<std::size_t>(outage.count()) * 500)
      << "events kept coming during the outage";
}

}  // namespace
