// Connection caps: in all and per address, the reserve and its promotion, slots given back when
// connections end, one line per episode of refusals, and the default shares of the descriptor
// limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/connection_limiter.h"
#include "tests/support/stdout_recorder.h"

using namespace veltrane;
using testing_support::count_of;

namespace {

// kNone marks end and promote steps, whose outcome is not checked; only admits compare against the
// expected outcome.
enum class Step { kAdmit, kEnd, kPromote };
enum class Outcome { kCounted, kReserve, kRefused, kNone };

// One step of a run: admit a connection from address (kept under name), end the one kept
// under name, or promote it (under its address).
struct Action {
  Step step;
  const char* name;
  const char* address;
  Outcome expected;
};

// limits fill total cap, per-address cap and reserve, in that order, as the rows show. In lines, a
// text that ends in a newline is a whole line counted exactly, and any other text is a fragment
// whose count is checked in the captured output.
struct Scenario {
  const char* title;
  ConnectionLimiter::Limits limits;
  std::vector<Action> actions;
  std::size_t open_at_end;
  std::size_t reserve_at_end;
  std::vector<std::pair<std::string, std::size_t>> lines;  // a line's text and its count
};

// The one-letter aliases keep each action row on one line.
constexpr auto A = Step::kAdmit;
constexpr auto E = Step::kEnd;
constexpr auto P = Step::kPromote;
constexpr auto C = Outcome::kCounted;
constexpr auto R = Outcome::kReserve;
constexpr auto X = Outcome::kRefused;
constexpr auto N = Outcome::kNone;

// This line is expected twice in the first scenario: once for a3 and a4 together, and once more
// for a6 after ends have started a new episode.
const std::string kPerAddress10 =
    "TEST connection from 10.0.0.1 refused: 2 connections open from that address, the most "
    "allowed (test_max_connections_per_address)\n";

const Scenario kScenarios[] = {
    {"per address, then in all; an end starts a new episode",
     {4, 2, 0},
     {{A, "a1", "10.0.0.1", C},
      {A, "a2", "10.0.0.1", C},
      {A, "a3", "10.0.0.1", X},
      {A, "a4", "10.0.0.1", X},
      {A, "b1", "::1", C},
      {A, "b2", "::1", C},
      {A, "c1", "10.0.0.9", X},
      {A, "c2", "10.0.0.8", X},
      {E, "b1", "", N},
      {A, "c3", "10.0.0.9", C},
      {A, "c4", "10.0.0.7", X},
      {E, "a1", "", N},
      {E, "c3", "", N},
      {A, "a5", "10.0.0.1", C},
      {A, "a6", "10.0.0.1", X}},
     3,
     0,
     {{kPerAddress10, 2},
      {"TEST connection from 10.0.0.9 refused: 4 connections open, the most allowed "
       "(test_max_connections)\n",
       1},
      {"TEST connection from 10.0.0.7 refused: 4 connections open", 1},
      {"10.0.0.8", 0}}},
    {"the reserve takes what the caps refuse, as long as it has room",
     {2, 1, 2},
     {{A, "a1", "127.0.0.1", C},
      {A, "a2", "127.0.0.1", R},
      {A, "b1", "127.0.0.2", C},
      {A, "c1", "127.0.0.3", R},
      {A, "c2", "127.0.0.3", X},
      {E, "a2", "", N},
      {A, "c3", "127.0.0.3", R}},
     2,
     2,
     {}},
    {"a promoted slot counts in all and for its address, over the caps",
     {1, 1, 1},
     {{A, "a1", "127.0.0.1", C},
      {A, "hub", "127.0.0.1", R},
      {P, "hub", "127.0.0.1", N},
      {A, "r", "127.0.0.2", R},
      {E, "a1", "", N},
      {A, "a2", "127.0.0.1", X},  // the reserve is full
      {E, "hub", "", N},
      {E, "r", "", N},
      {A, "a3", "127.0.0.1", C}},
     1,
     0,
     {}},
    {"zero means no cap",
     {0, 0, 0},
     {{A, "a1", "127.0.0.1", C}, {A, "a2", "127.0.0.1", C}, {A, "a3", "127.0.0.1", C}},
     3,
     0,
     {}},
};

TEST(ConnectionLimiter, CapsReserveAndOneLinePerEpisode) {
  for (const Scenario& run : kScenarios) {
    SCOPED_TRACE(run.title);
    // The recorder captures stdout so the refusal lines can be counted.
    testing_support::StdoutRecorder out;
    // The "TEST" prefix and the two setting names are what the refusal lines carry.
    ConnectionLimiter limiter("TEST", LogArea::app,
                              {"test_max_connections", "test_max_connections_per_address"},
                              run.limits);
    // Each admitted slot is kept under its name, refused ones included; erasing a name gives its
    // slot back.
    std::map<std::string, ConnectionLimiter::Slot> held;
    for (const Action& action : run.actions) {
      SCOPED_TRACE(action.name);
      switch (action.step) {
        case Step::kAdmit: {
          ConnectionLimiter::Slot slot =
              limiter.admit(boost::asio::ip::make_address(action.address));
          // A refused slot tests false, and a slot that tests true is either counted or from the
          // reserve.
          const Outcome got = !slot            ? Outcome::kRefused
                              : slot.reserve() ? Outcome::kReserve
                                               : Outcome::kCounted;
          EXPECT_EQ(static_cast<int>(got), static_cast<int>(action.expected));
          held[action.name] = std::move(slot);
          break;
        }
        case Step::kEnd:
          held.erase(action.name);
          break;
        case Step::kPromote:
          limiter.promote(held[action.name], boost::asio::ip::make_address(action.address));
          EXPECT_FALSE(held[action.name].reserve());
          break;
      }
    }
    EXPECT_EQ(limiter.open_connections(), run.open_at_end);
    EXPECT_EQ(limiter.reserve_in_use(), run.reserve_at_end);
    // Lines may reach the recorder late, so the test waits until at least as many refusal lines as
    // the whole-line counts add up to have arrived.
    std::fflush(stdout);
    std::size_t expected_lines = 0;
    for (const auto& [text, count] : run.lines) expected_lines += text.back() == '\n' ? count : 0;
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return out.lines_starting("TEST connection from").size() >= expected_lines; }));
    std::string text;
    for (const auto& line : out.lines()) text += line.text + "\n";
    for (const auto& [line, count] : run.lines) EXPECT_EQ(count_of(text, line), count) << text;
    // A moved slot releases exactly once; every slot given back leaves nothing counted.
    if (!held.empty()) {
      ConnectionLimiter::Slot moved = std::move(held.begin()->second);
      held.clear();
      moved.reset();
    }
    EXPECT_EQ(limiter.open_connections(), 0u);
    EXPECT_EQ(limiter.reserve_in_use(), 0u);
  }
}

// 1024 gives 480 for MQTT and 240 for HTTP, half and a quarter of 1024 − 64, and the per-address
// shares are a quarter of each; 20000 follows the same rule, 19936 / 2 = 9968.
TEST(ConnectionLimiter, DefaultSharesOfTheDescriptorLimit) {
  struct Case {
    std::size_t descriptors, mqtt, mqtt_per_address, http, http_per_address;
  };
  const Case cases[] = {
      {1024, 480, 120, 240, 60},
      {20000, 9968, 2492, 4984, 1246},
      {64, 32, 8, 16, 4},  // smaller than the reserved descriptors: the smallest shares
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    const auto mqtt = default_connection_limits("mqtt", c.descriptors);
    const auto http = default_connection_limits("http", c.descriptors);
    EXPECT_EQ(mqtt.max_connections, c.mqtt);
    EXPECT_EQ(mqtt.max_connections_per_address, c.mqtt_per_address);
    EXPECT_EQ(http.max_connections, c.http);
    EXPECT_EQ(http.max_connections_per_address, c.http_per_address);
  }
}

}  // namespace
