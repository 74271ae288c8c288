// The guards in front of logins and state changes, with a clock the test moves by hand: the
// throttle's free failures, doubling and capped delay, reset by success, forgetting and its
// once-per-episode report; and the origin check's reading of Origin, Referer and Host.
#include <gtest/gtest.h>

#include <string>

#include "common/login_throttle.h"
#include "access/request_origin.h"
#include "access/stream_event_guard.h"
#include "web/http_request.h"

using namespace veltrane;

namespace {

class LoginThrottleTest : public ::testing::Test {
 protected:
  double now_ = 5000.0;
  LoginThrottle throttle_{[this] { return now_; }};

  // Fails n logins as fast as the throttle allows them, one second apart at least.
  void fail(int n, const std::string& address, const std::string& user) {
    for (int i = 0; i < n; ++i) {
      now_ += std::max(1.0, throttle_.wait_seconds(address));
      throttle_.record_failure(address, user);
    }
  }
};

TEST_F(LoginThrottleTest, DelayGrowsAfterTheFreeFailuresAndIsCapped) {
  const int free = LoginThrottle::kFreeFailures;
  for (int i = 1; i < free; ++i) {
    EXPECT_FALSE(throttle_.record_failure("10.0.0.1", "admin")) << i;
    EXPECT_EQ(throttle_.wait_seconds("10.0.0.1"), 0) << i;
  }
  EXPECT_TRUE(throttle_.record_failure("10.0.0.1", "admin"));  // the episode starts: report once
  const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (const double seconds : expected) {
    // The address waits, whatever name it tries; another address does not.
    EXPECT_EQ(throttle_.wait_seconds("10.0.0.1"), seconds);
    EXPECT_EQ(throttle_.wait_seconds("10.0.0.2"), 0);
    now_ += seconds;
    EXPECT_EQ(throttle_.wait_seconds("10.0.0.1"), 0);
    EXPECT_FALSE(throttle_.record_failure("10.0.0.1", "admin"));  // reported already
  }
}

TEST_F(LoginThrottleTest, ANameGuessedFromManyAddressesCostsEachAddressTheLongestWait) {
  // Rotating addresses, one failure each: the first kFreeFailures are free...
  int next = 0;
  const auto address = [](int i) { return "10.1.0." + std::to_string(i); };
  for (; next < LoginThrottle::kFreeFailures; ++next) {
    EXPECT_FALSE(throttle_.record_failure(address(next), "admin"));
    EXPECT_EQ(throttle_.wait_seconds(address(next)), 0);
  }
  // ...then each further guess at the name throttles its address at the cap, and is reported.
  for (int i = 0; i < 5; ++i, ++next) {
    EXPECT_EQ(throttle_.wait_seconds(address(next)), 0);  // never held back by the name
    EXPECT_TRUE(throttle_.record_failure(address(next), "admin"));
    EXPECT_EQ(throttle_.wait_seconds(address(next)), LoginThrottle::kMaxDelaySeconds);
    now_ += 1;
  }
  // The owner's address is not held back, and its login leaves the guessers' count standing.
  EXPECT_EQ(throttle_.wait_seconds("10.2.0.1"), 0);
  throttle_.record_success("10.2.0.1", "admin");
  EXPECT_TRUE(throttle_.record_failure(address(next), "admin"));
  EXPECT_EQ(throttle_.wait_seconds(address(next)), LoginThrottle::kMaxDelaySeconds);
  // Other names are not touched.
  EXPECT_FALSE(throttle_.record_failure("10.2.0.1", "bob"));
  EXPECT_EQ(throttle_.wait_seconds("10.2.0.1"), 0);
}

TEST_F(LoginThrottleTest, ASuccessEndsTheEpisodeAndQuietEntriesAreForgotten) {
  fail(LoginThrottle::kFreeFailures + 2, "10.0.0.1", "admin");
  EXPECT_GT(throttle_.wait_seconds("10.0.0.1"), 0);
  throttle_.record_success("10.0.0.1", "admin");
  EXPECT_EQ(throttle_.wait_seconds("10.0.0.1"), 0);
  // A new episode is reported again.
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) throttle_.record_failure("10.0.0.1", "x");
  EXPECT_TRUE(throttle_.record_failure("10.0.0.1", "x"));

  fail(LoginThrottle::kFreeFailures + 3, "10.0.0.9", "carol");
  now_ += LoginThrottle::kForgetSeconds + 1;
  EXPECT_EQ(throttle_.wait_seconds("10.0.0.9"), 0);
  EXPECT_FALSE(throttle_.record_failure("10.0.0.9", "carol"));  // counting starts over
}

TEST_F(LoginThrottleTest, AFullTableGivesUpItsOldestEntry) {
  fail(LoginThrottle::kFreeFailures, "10.0.0.1", "admin");
  now_ += 0.5;  // still throttled
  ASSERT_GT(throttle_.wait_seconds("10.0.0.1"), 0);
  for (std::size_t i = 0; i + 1 < LoginThrottle::kMaxEntries; ++i) {
    throttle_.record_failure("192.168." + std::to_string(i), "u" + std::to_string(i));
  }
  EXPECT_GT(throttle_.wait_seconds("10.0.0.1"), 0);  // the table holds kMaxEntries
  throttle_.record_failure("172.16.0.1", "v");
  EXPECT_EQ(throttle_.wait_seconds("10.0.0.1"), 0);   // one more: the oldest goes
  EXPECT_EQ(throttle_.wait_seconds("192.168.0"), 0);  // a single failure waits nothing
}

struct OriginCase {
  const char* origin;   // nullptr: no header
  const char* referer;  // nullptr: no header
  const char* host;     // nullptr: no header
  bool cross;
  bool over_tls = false;
};

TEST(RequestOriginTest, OriginOrRefererMustNameTheHostItself) {
  const OriginCase cases[] = {
      {nullptr, nullptr, "127.0.0.1:8080", false},  // a media server or a script
      {"http://127.0.0.1:8080", nullptr, "127.0.0.1:8080", false},
      {"http://LOCALHOST:8080", nullptr, "localhost:8080", false},
      {"https://hub.example", nullptr, "hub.example", false},
      {"http://127.0.0.1:8081", nullptr, "127.0.0.1:8080", true},  // another port, same host
      {"http://evil.example", nullptr, "127.0.0.1:8080", true},
      {"null", nullptr, "127.0.0.1:8080", true},
      {"", nullptr, "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", nullptr, nullptr, true},
      {nullptr, "http://127.0.0.1:8080/index.html", "127.0.0.1:8080", false},
      {nullptr, "http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {nullptr, "http://127.0.0.1:9/index.html", "127.0.0.1:8080", true},
      {nullptr, "http://127.0.0.1:8080@evil.example/", "127.0.0.1:8080", true},
      {nullptr, "/relative", "127.0.0.1:8080", true},
      // Origin wins over Referer.
      {"http://evil.example", "http://127.0.0.1:8080/", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "http://evil.example/", "127.0.0.1:8080", false},
      // Over HTTPS a plain page of the same name is another site; a plain request may come
      // from behind a proxy that ended TLS.
      {"https://hub.example", nullptr, "hub.example", false, true},
      {"HTTPS://hub.example:8443", nullptr, "hub.example:8443", false, true},
      {"http://hub.example", nullptr, "hub.example", true, true},
      {nullptr, "http://hub.example/index.html", "hub.example", true, true},
      {nullptr, "https://hub.example/index.html", "hub.example", false, true},
      {nullptr, nullptr, "hub.example", false, true},
  };
  for (const OriginCase& c : cases) {
    HttpRequest request;
    request.over_tls = c.over_tls;
    if (c.host) request.headers.emplace_back("Host", c.host);
    if (c.origin) request.headers.emplace_back("Origin", c.origin);
    if (c.referer) request.headers.emplace_back("Referer", c.referer);
    EXPECT_EQ(is_cross_origin(request), c.cross)
        << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-") << " "
        << (c.host ? c.host : "-") << (c.over_tls ? " over TLS" : "");
  }
}

TEST(StreamEventGuardTest, AddressBlocksParseAndMatch) {
  const auto blocks = parse_address_blocks("127.0.0.1/32, 10.0.0.0/8 192.168.4.0/22,::1,fd00::/8");
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->size(), 5u);
  const struct {
    const char* address;
    bool inside;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"10.255.1.2", true},
      {"11.0.0.1", false},
      {"192.168.7.255", true},
      {"192.168.8.0", false},
      {"::1", true},
      {"fd12::5", true},
      {"fe80::1", false},
      {"::ffff:10.1.2.3", true},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_in_blocks(c.address, *blocks), c.inside) << c.address;
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "host.example", "::1/129",
                          "10.0.0.0/8x", "10.0.0.0/-1"}) {
    EXPECT_FALSE(parse_address_blocks(bad)) << bad;
  }
  EXPECT_EQ(parse_address_blocks(" , ")->size(), 0u);
  EXPECT_TRUE(address_in_blocks("1.2.3.4", *parse_address_blocks("0.0.0.0/0")));
}

TEST(StreamEventGuardTest, TokenAndAllowListBothCount) {
  HttpRequest request;
  request.remote_address = "10.1.1.1";
  request.query_string = "token=abc";
  EXPECT_TRUE(StreamEventGuard().admits(request));
  EXPECT_TRUE(StreamEventGuard().open());
  const StreamEventGuard both(*parse_address_blocks("10.0.0.0/8"), std::string("abc"));
  EXPECT_FALSE(both.open());
  EXPECT_TRUE(both.admits(request));
  request.query_string = "token=abd";
  EXPECT_FALSE(both.admits(request));
  request.query_string = "token=ab";
  EXPECT_FALSE(both.admits(request));
  request.query_string = "";
  EXPECT_FALSE(both.admits(request));
  request.query_string = "token=abc";
  request.remote_address = "11.1.1.1";
  EXPECT_FALSE(both.admits(request));
  const StreamEventGuard token_only({}, std::string("abc"));
  EXPECT_TRUE(token_only.admits(request));
}

}  // namespace
