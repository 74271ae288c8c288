// The history's time series and the alert rules: what a range serves (steps, gaps, the largest
// gauge and the mean rate of a counter per step, a counter that restarts, the ring's wrap after a
// day), and the rules firing and resolving from the facts of a sample (each rule, a bound turned
// off, the history kept in its bound, a change's JSON).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "api/alerts.h"
#include "api/history.h"
#include "common/setting_table.h"
#include "common/settings.h"

using namespace veltrane;
using Json = nlohmann::json;

namespace {

constexpr double kT0 = 1'800'000'000;  // a time that is a multiple of every step below

History::Values values(double live, double publish_total, double bytes_in_total) {
  History::Values v{};
  v[static_cast<std::size_t>(HistorySeries::streams_live)] = live;
  v[static_cast<std::size_t>(HistorySeries::events_publish)] = publish_total;
  v[static_cast<std::size_t>(HistorySeries::mqtt_bytes_in)] = bytes_in_total;
  return v;
}

TEST(History, RangesAreServedInStepsWithGapsWhereNoSampleWasTaken) {
  struct Case {
    const char* name;
    double range;
    double step;
    std::size_t points;
  };
  const Case cases[] = {
      {"1 h: every sample", 3600, 10, 360},
      {"6 h: one point a minute", 6 * 3600, 60, 360},
      {"24 h: one point every 4 min", 24 * 3600, 240, 360},
  };
  History h(10);
  // 20 minutes of samples: 3 live streams, publish events growing by 20 per sample (2/s), bytes
  // by 1000 (100/s); one sample of 7 live streams in the middle.
  for (int i = 0; i <= 120; ++i) {
    h.record(kT0 - 1200 + i * 10, values(i == 60 ? 7 : 3, 20.0 * i, 1000.0 * i));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = Json::parse(h.render(kT0, c.range));
    EXPECT_EQ(reply["interval"], 10);
    EXPECT_EQ(reply["step"], c.step);
    ASSERT_EQ(reply["times"].size(), c.points);
    EXPECT_EQ(reply["end"], kT0 + c.step);  // the last step holds now
    EXPECT_EQ(reply["times"].back(), kT0);
    const Json& live = reply["series"]["streams_live"];
    const Json& publish = reply["series"]["events_publish"];
    ASSERT_EQ(live.size(), c.points);
    ASSERT_EQ(reply["series"].size(), kHistorySeriesCount);
    // Before the first sample: nothing.
    EXPECT_TRUE(live.front().is_null());
    EXPECT_TRUE(publish.front().is_null());
    // The newest point: the last sample.
    EXPECT_EQ(live.back(), 3);
    EXPECT_DOUBLE_EQ(publish.back().get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(reply["series"]["mqtt_bytes_in"].back().get<double>(), 100.0);
    // The spike stays visible at every step: the largest gauge of the step.
    double largest = 0;
    for (const Json& p : live) largest = p.is_null() ? largest : std::max(largest, p.get<double>());
    EXPECT_EQ(largest, 7);
    // Sampled points: 20 min of steps (and one for the sample at the start).
    std::size_t sampled = 0;
    for (const Json& p : live) sampled += p.is_null() ? 0 : 1;
    EXPECT_EQ(sampled, static_cast<std::size_t>(1200 / c.step) + 1);
  }
}

TEST(History, CountersGrowthRatesAndRestarts) {
  History h(10);
  h.record(kT0 - 30, values(0, 100, 0));  // the first sample: growth unknown, 0
  h.record(kT0 - 20, values(0, 150, 0));  // +50
  h.record(kT0 - 20, values(0, 999, 0));  // not after the last: ignored
  h.record(kT0 - 10, values(0, 10, 0));   // the source restarted: 0, not negative
  h.record(kT0, values(0, 40, 0));        // +30
  EXPECT_EQ(h.size(), 4u);
  EXPECT_DOUBLE_EQ(h.recent_growth(HistorySeries::events_publish, kT0, 60), 80);
  EXPECT_DOUBLE_EQ(h.recent_growth(HistorySeries::events_publish, kT0, 15), 30);
  const Json reply = Json::parse(h.render(kT0, 3600));
  const Json& publish = reply["series"]["events_publish"];
  const std::size_t n = publish.size();
  EXPECT_DOUBLE_EQ(publish[n - 1].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(publish[n - 2].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(publish[n - 3].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(publish[n - 4].get<double>(), 0.0);
  EXPECT_TRUE(publish[n - 5].is_null());
}

TEST(History, TheRingKeepsTheLastDayAndItsMemoryIsFixed) {
  History h(10);
  const std::size_t samples = History::kSlots + 500;
  const double first = kT0 - 10.0 * static_cast<double>(samples - 1);
  for (std::size_t i = 0; i < samples; ++i) {
    h.record(first + 10.0 * static_cast<double>(i), values(static_cast<double>(i % 5), 0, 0));
  }
  EXPECT_EQ(h.size(), History::kSlots);
  EXPECT_LE(History::memory_bytes(), 700u * 1024);
  const Json reply = Json::parse(h.render(kT0, 24 * 3600));
  std::size_t sampled = 0;
  for (const Json& p : reply["series"]["streams_live"]) sampled += p.is_null() ? 0 : 1;
  // 24 h of samples fill all but the oldest step of the range.
  EXPECT_GE(sampled, reply["times"].size() - 1);
  // Reply size stays small however full the ring is.
  EXPECT_LT(h.render(kT0, 24 * 3600).size(), 64u * 1024);
}

AlertFacts quiet() {
  AlertFacts f;
  f.disk_free_bytes = 100ull << 30;
  return f;
}

TEST(Alerts, EachRuleFiresWhileItsConditionHoldsAndResolvesAfter) {
  struct Case {
    const char* rule;
    void (*make)(AlertFacts&);
    const char* words;  // in the message
  };
  const Case cases[] = {
      {"media_server_unreachable",
       [](AlertFacts& f) {
         f.unreachable_servers = {"10.0.0.5:1935"};
         f.unreachable_errors = {"cannot connect"};
       },
       "Media server 10.0.0.5:1935 is unreachable: cannot connect."},
      {"stream_stale",
       [](AlertFacts& f) {
         f.stale_streams = {"cam1", "cam2"};
       },
       "2 streams are stale"},
      {"publisher_backlog", [](AlertFacts& f) { f.publisher_backlog = 1001; }, "1001 events wait"},
      {"publisher_disconnected", [](AlertFacts& f) { f.publisher_down_seconds = 31; },
       "no broker connection for 30 s"},
      {"admission_refusals", [](AlertFacts& f) { f.refusals_last_minute = 21; },
       "21 admission refusals"},
      {"broker_drops", [](AlertFacts& f) { f.broker_drops_last_minute = 3; }, "dropped 3"},
      {"spool_near_bound",
       [](AlertFacts& f) {
         f.spooled = true;
         f.spool_bytes = 82ull << 20;
         f.spool_max_bytes = 100ull << 20;
       },
       "82 MiB of its 100 MiB"},
      {"disk_space_low", [](AlertFacts& f) { f.disk_free_bytes = 200ull << 20; }, "Only 200 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    AlertBook book(AlertRules{});
    EXPECT_TRUE(book.evaluate(quiet(), 100).empty());
    AlertFacts bad = quiet();
    c.make(bad);
    auto changes = book.evaluate(bad, 110);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].rule, c.rule);
    EXPECT_TRUE(changes[0].firing());
    EXPECT_NE(changes[0].message.find(c.words), std::string::npos) << changes[0].message;
    // Still holding: no change, still firing from its start.
    EXPECT_TRUE(book.evaluate(bad, 120).empty());
    ASSERT_EQ(book.firing().size(), 1u);
    EXPECT_EQ(book.firing()[0].started, 110);
    changes = book.evaluate(quiet(), 130);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].firing());
    EXPECT_EQ(changes[0].resolved, 130);
    EXPECT_TRUE(book.firing().empty());
    ASSERT_EQ(book.history().size(), 1u);
    EXPECT_EQ(book.fired_by_rule().at(c.rule), 1u);
    const Json change = Json::parse(alert_json(changes[0]));
    EXPECT_EQ(change["state"], "resolved");
    EXPECT_EQ(change["rule"], c.rule);
    EXPECT_EQ(change["started"], 110);
    EXPECT_EQ(change["resolved"], 130);
  }
}

TEST(Alerts, SettingsChangeTheBoundsAndTurnRulesOff) {
  const Settings settings({{"alert_publisher_backlog", "5"},
                           {"alert_media_server_unreachable", "off"},
                           {"alert_disk_free_mb", "0"},
                           {"alert_refusals_per_minute", "0"}});
  const auto read = read_hub_settings(settings);
  ASSERT_TRUE(read.has_value());
  AlertBook book(AlertRules::from_settings(read->monitor));
  AlertFacts f;
  f.publisher_backlog = 6;
  f.unreachable_servers = {"a:1935"};
  f.disk_free_bytes = 0;
  f.refusals_last_minute = 1e6;
  const auto changes = book.evaluate(f, 1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].rule, "publisher_backlog");
}

TEST(Alerts, TheSettingsTablesDefaultsAreTheRulesDefaults) {
  const auto read = read_hub_settings(Settings(std::map<std::string, std::string, std::less<>>{}));
  ASSERT_TRUE(read.has_value());
  const AlertRules from_table = AlertRules::from_settings(read->monitor);
  const AlertRules defaults;
  EXPECT_EQ(from_table.media_server_unreachable, defaults.media_server_unreachable);
  EXPECT_EQ(from_table.stream_stale, defaults.stream_stale);
  EXPECT_EQ(from_table.publisher_backlog, defaults.publisher_backlog);
  EXPECT_EQ(from_table.publisher_down_seconds, defaults.publisher_down_seconds);
  EXPECT_EQ(from_table.refusals_per_minute, defaults.refusals_per_minute);
  EXPECT_EQ(from_table.broker_drops_per_minute, defaults.broker_drops_per_minute);
  EXPECT_EQ(from_table.spool_percent, defaults.spool_percent);
  EXPECT_EQ(from_table.disk_free_mb, defaults.disk_free_mb);
  EXPECT_EQ(read->monitor.history_interval_seconds, 10);
}

TEST(Alerts, EveryServerHasItsOwnAlertAndTheHistoryIsBounded) {
  AlertBook book(AlertRules{});
  AlertFacts two = quiet();
  two.unreachable_servers = {"a:1935", "b:1935"};
  AlertFacts one = quiet();
  one.unreachable_servers = {"b:1935"};
  EXPECT_EQ(book.evaluate(two, 1).size(), 2u);
  const auto changes = book.evaluate(one, 2);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].subject, "a:1935");
  EXPECT_EQ(book.firing().at(0).subject, "b:1935");
  for (int i = 0; i < 600; ++i) {
    book.evaluate(i % 2 ? one : quiet(), 3 + i);
  }
  EXPECT_EQ(book.history().size(), AlertBook::kHistoryCapacity);
  const Json all = Json::parse(book.json());
  EXPECT_EQ(all["history"].size(), AlertBook::kHistoryCapacity);
  // Newest first.
  EXPECT_GT(all["history"][0]["resolved"].get<double>(),
            all["history"][1]["resolved"].get<double>());
}

}  // namespace
