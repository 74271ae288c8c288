// End to end with a real media server: nginx with its RTMP module posts its stream events to the
// running executable; ffmpeg publishes a short test pattern and a second ffmpeg plays it; a
// subscriber on "rtmp/#" must receive the four events with their exact topics and payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/mqtt_test_clients.h"
#include "tests/support/rtmp_media_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// The regular expression that matches text exactly, with "<id>" standing for a client id.
std::string exact_with_id(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  const std::string escaped = std::regex_replace(text, special, R"(\$&)");
  return std::regex_replace(escaped, std::regex("<id>"), "([0-9]+)");
}

TEST(RtmpEndToEndTest, MediaServerEventsArriveWithExactTopicsAndPayloads) {
  RunningServer server;
  ASSERT_TRUE(wait_publisher_connected(server)) << server.process().output();
  MqttTestSubscriber subscriber(server.mqtt_port(), "rtmp/#");
  ASSERT_TRUE(subscriber.wait_ready());
  RtmpMediaServer media(0, server.http_port());
  const int rtmp_port = media.port();
  ASSERT_TRUE(media.wait_listening()) << media.error_log();

  const std::string stream = "e2e_stream";
  TempDir work;
  ChildProcess publisher(ffmpeg_publish_until_ended_command(media.url(stream)), work.path());
  ASSERT_TRUE(subscriber.wait_for_count(1)) << media.error_log() << publisher.output();
  ChildProcess player(ffmpeg_play_command(media.url(stream), 1), work.path());
  EXPECT_EQ(player.wait_exit(30s), 0) << player.output();
  EXPECT_TRUE(end_publisher(publisher)) << publisher.output();
  ASSERT_TRUE(subscriber.wait_for_count(4)) << media.error_log();
  std::this_thread::sleep_for(300ms);

  const auto messages = subscriber.messages();
  ASSERT_EQ(messages.size(), 4u);
  const std::string tcurl = "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live";
  struct Expected {
    std::string topic;
    std::string payload;
  };
  const Expected expected[] = {
      {"rtmp/notice/" + stream,
       "{\"call\":\"publish\",  \"name\" : \"" + stream + "\",  \"clientid\" : \"<id>\"} "},
      {"rtmp/play/" + stream,
       "{\"tcurl\":\"" + tcurl + "\",  \"name\" : \"" + stream + "\",  \"clientid\" : \"<id>\"} "},
      {"rtmp/done/" + stream, " {\"name\" : \"" + stream + "\", \"clientid\" : \"<id>\"} "},
      {"rtmp/stop/" + stream, " {\"name\" : \"" + stream + "\"}"},
  };
  // Notice comes first and play second; done and stop race as the streams end.
  std::string client_ids[3];
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].topic);
    const auto found = std::find_if(messages.begin(), messages.end(),
                                    [&](const auto& m) { return m.topic == expected[i].topic; });
    ASSERT_NE(found, messages.end());
    if (i < 2) EXPECT_EQ(found - messages.begin(), static_cast<long>(i));
    std::smatch match;
    EXPECT_TRUE(
        std::regex_match(found->payload, match, std::regex(exact_with_id(expected[i].payload))))
        << found->payload;
    if (i < 3 && match.size() == 2) client_ids[i] = match[1];
  }
  EXPECT_NE(client_ids[0], client_ids[1]) << "the publisher and the player are two clients";
  EXPECT_EQ(client_ids[1], client_ids[2]) << "play and done name the same player";
}

}  // namespace
