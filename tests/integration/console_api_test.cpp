// The console's API against the running executable: stream events posted with the form bodies
// the RTMP media server sends (captured from nginx with its RTMP module) show up in the streams,
// the events and the overview; the endpoints need a login; limits from hostile queries and
// floods of stream names hold; /metrics answers only with its bearer token and its text passes
// promtool's check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kAdminDigest = kTestAdminDigest;
const std::string kMetricsToken = "scrape-token-0123456789";
constexpr int kRegistryCapacity = 50;

// A form body as the media server posts it (fields in its order).
std::string media_form(const std::string& call, const std::string& name,
                       const std::string& client_id) {
  return "app=live&flashver=FMLE/3.0%20(compatible%3B%20Lavf59.27&swfurl=&"
         "tcurl=rtmp://media-1:1935/live&pageurl=&addr=192.0.2.7&clientid=" +
         client_id + "&call=" + call + "&name=" + name;
}

std::string get_request(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n";
}

class ConsoleApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.extra_env = {"VELTRANE_METRICS_TOKEN=" + kMetricsToken,
                         "VELTRANE_STREAM_REGISTRY_CAPACITY=" + std::to_string(kRegistryCapacity),
                         "VELTRANE_STREAM_EVENT_LOG_CAPACITY=20"};
    server_ = std::make_unique<RunningServer>(options);
    admin_ = login_session(server_->http_port(), "admin", kAdminDigest);
    ASSERT_FALSE(admin_.empty()) << server_->process().output();
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string post(const std::string& path, const std::string& body) {
    return raw_exchange(server_->http_port(), post_request(path, body)).response;
  }
  static std::string get(const std::string& target, const std::string& headers = "") {
    return raw_exchange(server_->http_port(), get_request(target, headers)).response;
  }
  static std::string get_json(const std::string& target) {
    const std::string response = get(target, "Cookie: tkz=" + admin_ + "\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << target;
    return chunked_body(response);
  }
  // The streams reply's object for one name; empty when the name is not listed.
  static std::string stream_json(const std::string& name) {
    const std::string body = get_json("/api/streams");
    const auto at = body.find("{\"name\":\"" + name + "\"");
    if (at == std::string::npos) return {};
    return body.substr(at, body.find("\"history\"", at) - at);
  }

  static std::unique_ptr<RunningServer> server_;
  static std::string admin_;
};

std::unique_ptr<RunningServer> ConsoleApiTest::server_;
std::string ConsoleApiTest::admin_;

TEST_F(ConsoleApiTest, EveryConsoleEndpointWantsALogin) {
  for (const char* path : {"/api/overview", "/api/streams", "/api/events", "/api/whoami"}) {
    EXPECT_EQ(get(path), api_message_bytes("401 Unauthorized", "unauthorized")) << path;
    EXPECT_EQ(get(path, "Cookie: tkz=00000000000000ab\r\n"),
              api_message_bytes("401 Unauthorized", "unauthorized"))
        << path;
  }
  EXPECT_EQ(get_json("/api/whoami"), "{\"user\":\"admin\",\"role\":\"administrator\"}");
}

TEST_F(ConsoleApiTest, APublishTwoPlayersAndTheirEndsAsTheMediaServerPostsThem) {
  const std::string ok = api_message_bytes("200 OK", "ok");
  ASSERT_EQ(post("/api/rtmp/notice", media_form("publish", "cam1", "11") + "&type=live"), ok);
  ASSERT_EQ(post("/api/rtmp/play", media_form("play", "cam1", "14") + "&start=0"), ok);
  ASSERT_EQ(post("/api/rtmp/play", media_form("play", "cam1", "15")), ok);

  std::string cam = stream_json("cam1");
  EXPECT_NE(cam.find("\"state\":\"live\""), std::string::npos) << cam;
  EXPECT_NE(cam.find("\"server\":{\"address\":\"127.0.0.1\",\"app\":\"live\","
                     "\"host\":\"media-1:1935\"}"),
            std::string::npos)
      << cam;
  EXPECT_NE(cam.find("\"publisher\":\"11\",\"publisher_addr\":\"192.0.2.7\""), std::string::npos)
      << cam;
  EXPECT_NE(cam.find("\"viewers\":2"), std::string::npos) << cam;

  ASSERT_EQ(post("/api/rtmp/done", media_form("play_done", "cam1", "14")), ok);
  EXPECT_NE(stream_json("cam1").find("\"viewers\":1"), std::string::npos);
  // The generic end that follows a player's own end changes nothing.
  ASSERT_EQ(post("/api/rtmp/done", media_form("done", "cam1", "14")), ok);
  EXPECT_NE(stream_json("cam1").find("\"viewers\":1"), std::string::npos);

  ASSERT_EQ(post("/api/rtmp/stop", media_form("publish_done", "cam1", "11")), ok);
  cam = stream_json("cam1");
  EXPECT_NE(cam.find("\"state\":\"ended\""), std::string::npos) << cam;
  EXPECT_NE(cam.find("\"viewers\":1"), std::string::npos) << "the second player has not left";
  EXPECT_EQ(get_json("/api/streams?state=live").find("cam1"), std::string::npos);

  // The last three events, oldest first, with what they meant.
  const std::string events = get_json("/api/events?limit=3");
  const std::regex kinds(
      R"re("kind":"([a-z_]+)","call":"[a-z_]*","name":"cam1","clientid":"(\d+)")re");
  std::string seen;
  for (auto it = std::sregex_iterator(events.begin(), events.end(), kinds);
       it != std::sregex_iterator(); ++it) {
    seen += (*it)[1].str() + ":" + (*it)[2].str() + " ";
  }
  EXPECT_EQ(seen, "play_done:14 done:14 publish_done:11 ") << events;

  const std::string overview = get_json("/api/overview");
  EXPECT_NE(overview.find("\"events\":{\"publish\":1,\"play\":2,\"publish_done\":1,"
                          "\"play_done\":1,\"done\":1,\"other\":0}"),
            std::string::npos)
      << overview;
}

TEST_F(ConsoleApiTest, OverviewTellsPortsPublisherAndTheUnauthenticatedBroker) {
  ASSERT_TRUE(wait_until([&] {
    return get_json("/api/overview").find("\"state\":\"connected\"") != std::string::npos;
  }));
  const std::string overview = get_json("/api/overview");
  EXPECT_NE(overview.find("\"ports\":{\"http\":" + std::to_string(server_->http_port()) +
                          ",\"mqtt\":" + std::to_string(server_->mqtt_port()) + "}"),
            std::string::npos)
      << overview;
  EXPECT_NE(overview.find("\"version\":\"1.0.0\""), std::string::npos);
  EXPECT_NE(overview.find("\"code\":\"broker_unauthenticated\""), std::string::npos) << overview;

  // A hub alone (no external cluster) has its default id from its host name and ports, and
  // exchanges no views.
  const std::string hubs = get_json("/api/hubs");
  const std::regex alone("\\{\"hub\":\"[A-Za-z0-9_-]+-" + std::to_string(server_->http_port()) +
                         "-" + std::to_string(server_->mqtt_port()) +
                         "\",\"exchanging\":false,\"connected\":false,\"period\":2\\.000,"
                         "\"expiry\":10\\.000,\"hubs\":\\[\\],\"taken\":0,\"refused\":0\\}");
  EXPECT_TRUE(std::regex_match(hubs, alone)) << hubs;
}

TEST_F(ConsoleApiTest, HostileQueriesAndAFloodOfNamesStayWithinTheBounds) {
  const std::string ok = api_message_bytes("200 OK", "ok");
  for (int i = 0; i < kRegistryCapacity * 3; ++i) {
    ASSERT_EQ(post("/api/rtmp/notice", media_form("publish", "flood" + std::to_string(i), "1")),
              ok);
  }
  const std::string streams = get_json("/api/streams");
  EXPECT_NE(streams.find("\"known\":" + std::to_string(kRegistryCapacity)), std::string::npos)
      << streams.substr(0, 80);
  EXPECT_NE(streams.find("flood149"), std::string::npos) << "the newest stays";
  EXPECT_EQ(streams.find("\"flood0\""), std::string::npos) << "the oldest made room";

  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The log keeps 20; a limit beyond it, below zero or not a number is clamped or ignored.
  EXPECT_EQ(count(get_json("/api/events?limit=999999999999"), "\"seq\":"), 20u);
  EXPECT_EQ(count(get_json("/api/events?limit=-5"), "\"seq\":"), 0u);
  EXPECT_EQ(count(get_json("/api/events?limit=abc"), "\"seq\":"), 20u);
  EXPECT_EQ(count(get_json("/api/streams?limit=7"), "{\"name\":"), 7u);
  // ?after=<seq>: only the events since that one (a page that holds the rest asks this way).
  const std::string all = get_json("/api/events?limit=1000");
  const auto last = all.rfind("\"seq\":");
  ASSERT_NE(last, std::string::npos);
  const long long newest = std::stoll(all.substr(last + 6));
  const struct {
    std::string query;
    std::size_t events;
  } afters[] = {
      {"?limit=1000&after=" + std::to_string(newest - 5), 5},
      {"?limit=3&after=" + std::to_string(newest - 5), 3},
      {"?limit=1000&after=" + std::to_string(newest), 0},
      {"?limit=1000&after=99999999999999999999", 0},  // beyond every event
      {"?limit=1000&after=-3", 20},
      {"?limit=1000&after=abc", 20},
  };
  for (const auto& a : afters) {
    EXPECT_EQ(count(get_json("/api/events" + a.query), "\"seq\":"), a.events) << a.query;
  }
  EXPECT_NE(get_json("/api/events?limit=1000&after=" + std::to_string(newest - 1))
                .find("\"seq\":" + std::to_string(newest) + ","),
            std::string::npos);

  // A name that is JSON-hostile comes back escaped (control characters are refused earlier).
  ASSERT_EQ(post("/api/rtmp/notice", media_form("publish", "a%22b%5Cc", "3")), ok);
  EXPECT_NE(get_json("/api/streams").find(R"("name":"a\"b\\c")"), std::string::npos);
}

TEST_F(ConsoleApiTest, MetricsWantTheBearerTokenAndPassPromtool) {
  const std::string refused = get("/metrics");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(header_value(refused, "WWW-Authenticate"), "Bearer realm=\"metrics\"");
  EXPECT_EQ(status_line(get("/metrics", "Authorization: Bearer " + kMetricsToken + "x\r\n")),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(get("/metrics", "Authorization: Bearer scrape-token-0123456788\r\n")),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(get("/metrics", "Cookie: tkz=" + admin_ + "\r\n")),
            "HTTP/1.1 401 Unauthorized")
      << "a browser session is no scraper's token";

  ASSERT_EQ(post("/api/rtmp/notice", media_form("publish", "metered", "5")),
            api_message_bytes("200 OK", "ok"));
  const std::string response = get("/metrics", "Authorization: Bearer " + kMetricsToken + "\r\n");
  ASSERT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\ncontent-type:text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  const std::string text = chunked_body(response);
  EXPECT_NE(text.find("\nveltrane_stream_events_total{kind=\"publish\"} "), std::string::npos);
  EXPECT_NE(text.find("\nveltrane_stream_callback_reply_seconds_bucket{le=\"+Inf\"} "),
            std::string::npos);
  EXPECT_NE(text.find("\nveltrane_streams_live "), std::string::npos);

  // Where scripts/install-deps unpacks it, unless VELTRANE_PROMTOOL names another.
  std::string promtool;
  if (const char* named = std::getenv("VELTRANE_PROMTOOL")) {
    promtool = named;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
    promtool = std::string(cache) + "/veltrane/prometheus/usr/bin/promtool";
  } else if (const char* home = std::getenv("HOME")) {
    promtool = std::string(home) + "/.cache/veltrane/prometheus/usr/bin/promtool";
  }
  if (promtool.empty() || !std::filesystem::exists(promtool)) {
    GTEST_SKIP() << "promtool not unpacked (scripts/install-deps); the text was not linted";
  }
  TempDir dir;
  std::ofstream(dir.path() / "metrics.txt") << text;
  ChildProcess check(
      {"/bin/sh", "-c", promtool + " check metrics < " + (dir.path() / "metrics.txt").string()},
      dir.path());
  EXPECT_EQ(check.wait_exit(60s), 0) << check.output() << text;
}

TEST(ConsoleMetricsOffTest, WithoutATokenMetricsAreNotServed) {
  RunningServer server(RunningServer::Options{.extra_env = {"VELTRANE_METRICS_TOKEN=short"},
                                              .ready_line = kWebServerStartedLine});
  const std::string response =
      raw_exchange(server.http_port(), get_request("/metrics", "Authorization: Bearer short\r\n"))
          .response;
  EXPECT_EQ(status_line(response), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(server.process().wait_for_output("metrics_token must be at least 16 characters"));
}

}  // namespace
