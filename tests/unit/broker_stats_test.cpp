// The broker's rates and its $SYS status messages: rates over a window of one-second samples
// (young broker, full window, window longer than the history), and the topic names and texts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "broker/broker_stats.h"
#include "broker/sys_topics.h"

using namespace veltrane;
using namespace std::chrono_literals;

namespace {

using mqtt::BrokerStats;

// One row: the broker runs seconds_run seconds at ten messages each, sampling once a second, then
// takes 600 more in one last second that is not sampled; expected_rate is what rates() must give
// for window at that moment.
struct RateCase {
  const char* name;
  int seconds_run;       // samples taken, one a second, 10 messages each
  int window;            // asked-for window
  double expected_rate;  // messages received per second
};

// Traced: the young broker has 30 sampled plus 600 over 4 seconds, 157.5 a second. Ten seconds
// after 30 samples runs from the sample at 21 s (210) to 31 s (900), 690 / 10. In the last row the
// divisor is 61, not 600, so the rate runs only over the samples still held.
TEST(BrokerStats, RatesOverTheWindowOfSamples) {
  // Steady 10 per second, then a burst of 600 in the last second.
  const RateCase cases[] = {
      {"young broker: since start", 3, 10, (30.0 + 600) / 4},
      {"ten-second window", 30, 10, (90.0 + 600) / 10},
      {"minute window over a longer run", 200, 60, (590.0 + 600) / 60},
      {"window longer than the history", 200, 600, (600.0 + 600) / 61},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = BrokerStats::Clock::time_point{} + 1000s;
    BrokerStats stats(start);
    auto now = start;
    for (int i = 0; i < c.seconds_run; ++i) {
      stats.counters.messages_received += 10;
      now += 1s;
      stats.sample(now);
    }
    // The burst is counted but never sampled, so the rates must read the live counter at now for
    // the 600 to show.
    stats.counters.messages_received += 600;
    now += 1s;
    EXPECT_NEAR(stats.rates(c.window, now).messages_received, c.expected_rate, 1e-9);
    // Uptime runs from construction: seconds_run sampled seconds plus the one last second.
    EXPECT_DOUBLE_EQ(stats.uptime_seconds(now), c.seconds_run + 1.0);
  }
}

TEST(SysTopics, NamesAndTexts) {
  BrokerTotals totals;
  totals.uptime_seconds = 12.9;
  totals.clients_connected = 3;
  totals.sessions = 5;
  totals.subscriptions = 7;
  totals.retained_messages = 2;
  totals.messages_received = 100;
  totals.messages_sent = 250;
  totals.messages_dropped = 4;
  totals.bytes_received = 1000;
  totals.bytes_sent = 2500;
  mqtt::BrokerRates minute;
  minute.messages_received = 1.5;
  minute.bytes_sent = 0.25;
  // emplace returns false for a topic already in the map, which flags a topic produced twice.
  std::map<std::string, std::string> got;
  for (const auto& [topic, payload] : mqtt::sys_topic_messages(totals, minute)) {
    EXPECT_TRUE(got.emplace(topic, payload).second) << "twice: " << topic;
  }
  // The uptime of 12.9 prints as "12 seconds". Disconnected is sessions minus connected (5 − 3 =
  // 2), and total is the session count. The 1min loads are per-second rates times 60 with two
  // decimals: 1.5 gives 90.00, 0.25 gives 15.00, and rates left unset give 0.00.
  const std::map<std::string, std::string> expected = {
      {"$SYS/broker/uptime", "12 seconds"},
      {"$SYS/broker/clients/connected", "3"},
      {"$SYS/broker/clients/disconnected", "2"},
      {"$SYS/broker/clients/total", "5"},
      {"$SYS/broker/subscriptions/count", "7"},
      {"$SYS/broker/retained messages/count", "2"},
      {"$SYS/broker/messages/received", "100"},
      {"$SYS/broker/messages/sent", "250"},
      {"$SYS/broker/publish/messages/dropped", "4"},
      {"$SYS/broker/bytes/received", "1000"},
      {"$SYS/broker/bytes/sent", "2500"},
      {"$SYS/broker/load/messages/received/1min", "90.00"},
      {"$SYS/broker/load/messages/sent/1min", "0.00"},
      {"$SYS/broker/load/publish/dropped/1min", "0.00"},
      {"$SYS/broker/load/bytes/received/1min", "0.00"},
      {"$SYS/broker/load/bytes/sent/1min", "15.00"},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
