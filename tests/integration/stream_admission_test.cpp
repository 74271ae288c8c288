// Stream admission with real media servers: nginx with its RTMP module asks this system before
// every publish and play, and ffmpeg publishes and plays. With admission on, a publisher with a
// wrong key is dropped, the right key goes on air, a second publisher of a live name is refused,
// and a player on an edge media server is sent to the origin where the stream is live. Every
// decision also arrives on "rtmp/admission/<name>".
// ctest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>

#include "tests/support/mqtt_test_clients.h"
#include "tests/support/rtmp_media_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

constexpr const char* kAdminDigest = kTestAdminDigest;

class StreamAdmissionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    // Admission needs a caller guard: the media servers call from this machine.
    options.extra_env = {"VELTRANE_STREAM_ADMISSION=on",
                         "VELTRANE_STREAM_EVENTS_ALLOW=127.0.0.0/8"};
    server_ = new RunningServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // An administrator's API request; the whole response.
  std::string admin(const std::string& path, const std::string& body) {
    if (cookie_.empty()) cookie_ = login_session(server_->http_port(), "admin", kAdminDigest);
    return raw_exchange(server_->http_port(),
                        post_request(path, body, "Cookie: tkz=" + cookie_ + "\r\n"))
        .response;
  }
  std::string make_key(const std::string& names) {
    const std::string body = chunked_body(admin("/api/stream_key_create", "names=" + names));
    std::smatch match;
    if (!std::regex_search(body, match, std::regex("\"key\":\"(sk_[0-9a-f]+)\""))) return "";
    return match[1];
  }
  // The reasons of the decisions received so far for name, in order.
  std::vector<std::string> reasons(const MqttTestSubscriber& decisions, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& m : decisions.messages()) {
      std::smatch match;
      if (m.topic == "rtmp/admission/" + name &&
          std::regex_search(m.payload, match, std::regex("\"reason\":\"([^\"]*)\""))) {
        out.push_back(match[1]);
      }
    }
    return out;
  }

  static RunningServer* server_;
  std::string cookie_;
  TempDir work_;
};

RunningServer* StreamAdmissionTest::server_ = nullptr;

TEST_F(StreamAdmissionTest, WrongKeyIsDroppedRightKeyPlaysSecondPublisherIsRefused) {
  ASSERT_TRUE(wait_publisher_connected(*server_)) << server_->process().output();
  MqttTestSubscriber decisions(server_->mqtt_port(), "rtmp/admission/#");
  ASSERT_TRUE(decisions.wait_ready());
  const std::string key = make_key("cam1");
  ASSERT_FALSE(key.empty());
  RtmpMediaServer media(0, server_->http_port());
  ASSERT_TRUE(media.wait_listening()) << media.error_log();

  ChildProcess wrong(ffmpeg_publish_command(media.url("cam1?key=sk_wrong"), 3), work_.path());
  EXPECT_NE(wrong.wait_exit(30s), 0) << "a wrong key must end the publisher";
  ASSERT_TRUE(decisions.wait_for_count(1));

  ChildProcess first(ffmpeg_publish_until_ended_command(media.url("cam1?key=" + key)),
                     work_.path());
  ASSERT_TRUE(decisions.wait_for_count(2)) << media.error_log() << first.output();
  ChildProcess second(ffmpeg_publish_command(media.url("cam1?key=" + key), 3), work_.path());
  EXPECT_NE(second.wait_exit(30s), 0) << "a second publisher of a live name must be refused";
  ChildProcess player(ffmpeg_play_command(media.url("cam1"), 1), work_.path());
  EXPECT_EQ(player.wait_exit(30s), 0) << player.output() << media.error_log();
  EXPECT_TRUE(end_publisher(first)) << first.output();

  const auto seen = reasons(decisions, "cam1");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "unknown key");
  EXPECT_EQ(seen[1], "allowed");
  EXPECT_EQ(seen[2], "already live");
}

TEST_F(StreamAdmissionTest, PlayerOnTheEdgeIsSentToTheOrigin) {
  ASSERT_TRUE(wait_publisher_connected(*server_)) << server_->process().output();
  MqttTestSubscriber decisions(server_->mqtt_port(), "rtmp/admission/#");
  ASSERT_TRUE(decisions.wait_ready());
  const std::string key = make_key("relay-*");
  ASSERT_FALSE(key.empty());
  RtmpMediaServer origin(0, server_->http_port());
  RtmpMediaServer edge(0, server_->http_port());
  ASSERT_TRUE(origin.wait_listening() && edge.wait_listening());

  ChildProcess publisher(ffmpeg_publish_until_ended_command(origin.url("relay-1?key=" + key)),
                         work_.path());
  ASSERT_TRUE(decisions.wait_for_count(1)) << origin.error_log();
  ChildProcess player(ffmpeg_play_command(edge.url("relay-1"), 1), work_.path());
  EXPECT_EQ(player.wait_exit(40s), 0) << player.output() << edge.error_log();
  EXPECT_TRUE(end_publisher(publisher)) << publisher.output();

  const auto messages = decisions.messages();
  const auto redirect = std::find_if(messages.begin(), messages.end(), [&](const auto& m) {
    return m.payload.find("\"status\":302") != std::string::npos;
  });
  ASSERT_NE(redirect, messages.end());
  EXPECT_NE(redirect->payload.find("\"location\":\"rtmp://127.0.0.1:" +
                                   std::to_string(origin.port()) + "/live/relay-1\""),
            std::string::npos)
      << redirect->payload;
}

TEST_F(StreamAdmissionTest, KeysAreManagedByAdministratorsOnly) {
  const std::string key = make_key("k1");
  ASSERT_FALSE(key.empty());
  const std::string list = chunked_body(admin("/api/stream_key_list", ""));
  EXPECT_NE(list.find("\"names\":\"k1\""), std::string::npos) << list;
  EXPECT_EQ(list.find(key.substr(3)), std::string::npos) << "the key is shown once, when made";
  // Without a session: 401; the endpoint never makes a key for an anonymous caller.
  const auto anonymous =
      raw_exchange(server_->http_port(), post_request("/api/stream_key_create", "names=x"));
  EXPECT_EQ(status_line(anonymous.response), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(status_line(admin("/api/stream_key_create", "names=")), "HTTP/1.1 400 Bad Request");
  // An expiry already reached: refused with its reason, and no key is made.
  const std::string yesterday = std::to_string(std::time(nullptr) - 86400);
  EXPECT_EQ(admin("/api/stream_key_create", "names=late&expires_at=" + yesterday),
            api_message_bytes("400 Bad Request", "expires_at lies in the past"));
  EXPECT_EQ(chunked_body(admin("/api/stream_key_list", "")).find("\"names\":\"late\""),
            std::string::npos);
  EXPECT_EQ(status_line(admin("/api/stream_key_update", "id=999999&enabled=0")),
            "HTTP/1.1 400 Bad Request");
}

TEST_F(StreamAdmissionTest, UpdateChangesOnlyTheFieldsItIsGiven) {
  const std::string key = make_key("up1");
  ASSERT_FALSE(key.empty());
  const std::string list = chunked_body(admin("/api/stream_key_list", ""));
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(list, match, std::regex("\"id\":(\\d+),\"label\":\"\",\"names\":\"up1\"")))
      << list;
  const std::string id = "id=" + std::string(match[1]);
  constexpr const char* kKept =
      "\"names\":\"up2, live-*\",\"max_publishers\":3,\"enabled\":true,\"expires_at\":0";
  const struct {
    std::string form;
    const char* status;
    const char* row;  // the key's row in the list afterwards, from "names" on
  } cases[] = {
      {id + "&names=up2%2C%20live-*&max_publishers=3&expires_at=4102444800&label=studio", "200",
       "\"names\":\"up2, live-*\",\"max_publishers\":3,\"enabled\":true,"
       "\"expires_at\":4102444800"},
      {id + "&enabled=0", "200",
       "\"names\":\"up2, live-*\",\"max_publishers\":3,\"enabled\":false,"
       "\"expires_at\":4102444800"},
      {id + "&expires_at=0&enabled=1", "200", kKept},
      // Refused, and nothing changes.
      {id, "400", kKept},
      {id + "&names=&max_publishers=1", "400", kKept},
      {id + "&names=x%01y", "400", kKept},
      {id + "&max_publishers=0", "400", kKept},
      {id + "&max_publishers=101", "400", kKept},
      {id + "&expires_at=-1", "400", kKept},
      {id + "&expires_at=1", "400", kKept},  // a moment long past: such a key admits nobody
      {id + "&enabled=2", "400", kKept},
      {"id=999999&names=x", "400", kKept},
  };
  for (const auto& c : cases) {
    const std::string reply = admin("/api/stream_key_update", c.form);
    EXPECT_NE(status_line(reply).find(c.status), std::string::npos) << c.form << "\n" << reply;
    const std::string after = chunked_body(admin("/api/stream_key_list", ""));
    EXPECT_NE(after.find(c.row), std::string::npos) << c.form << "\n" << after;
  }
  EXPECT_NE(chunked_body(admin("/api/stream_key_list", "")).find("\"label\":\"studio\""),
            std::string::npos);
}

}  // namespace
