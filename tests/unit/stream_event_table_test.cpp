// The stream-event table: each endpoint's payload byte for byte as cluster nodes parse it, its
// route made from its row, and the topic root the broker keeps for the hub's own publisher.
#include <gtest/gtest.h>

#include <string>

#include "api/route_table.h"
#include "broker/mqtt_broker_core.h"
#include "streams/stream_event_table.h"

using namespace veltrane;

namespace {

TEST(StreamEventTable, PayloadsKeepTheirBytes) {
  const StreamEventValues v{"abc", "7", "rtmp://h/live", "publish"};
  EXPECT_EQ(stream_event_endpoint(StreamRoute::play).payload(v),
            "{\"tcurl\":\"rtmp://h/live\",  \"name\" : \"abc\",  \"clientid\" : \"7\"} ");
  // The done payload of abc and 7 is 36 bytes.
  EXPECT_EQ(stream_event_endpoint(StreamRoute::done).payload(v),
            " {\"name\" : \"abc\", \"clientid\" : \"7\"} ");
  EXPECT_EQ(stream_event_endpoint(StreamRoute::done).payload(v).size(), 36u);
  EXPECT_EQ(stream_event_endpoint(StreamRoute::stop).payload(v), " {\"name\" : \"abc\"}");
  EXPECT_EQ(stream_event_endpoint(StreamRoute::notice).payload(v),
            "{\"call\":\"publish\",  \"name\" : \"abc\",  \"clientid\" : \"7\"} ");
  // Values are escaped, so a name cannot end the JSON text.
  EXPECT_EQ(stream_event_endpoint(StreamRoute::stop).payload({"a\"b", "", "", ""}),
            " {\"name\" : \"a\\\"b\"}");
}

TEST(StreamEventTable, EveryEventIsARouteGuardedForItsCallers) {
  for (const StreamEventEndpoint& event : kStreamEventEndpoints) {
    const Route* route = find_route(event.path);
    ASSERT_NE(route, nullptr) << event.path;
    EXPECT_EQ(route->stream_event, &event);
    EXPECT_EQ(route->policy.door, Door::stream_event_caller);
    EXPECT_EQ(route->policy.caller, Caller::anyone);
    EXPECT_TRUE(route->policy.changes_state);
    EXPECT_EQ(std::string(event.topic_prefix),
              "rtmp/" + std::string(route_name(event.route)) + "/");
  }
}

TEST(StreamEventTable, TheBrokerKeepsTheRootAndWhatIsBelowItForTheHub) {
  const struct {
    const char* topic;
    bool hub_only;
  } cases[] = {
      {"rtmp", true},        {"rtmp/play/cam", true}, {"rtmp/", true},          {"rtmpx", false},
      {"rtmpx/play", false}, {"x/rtmp", false},       {"RTMP/play/cam", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(mqtt::hub_only_topic(c.topic, kStreamEventTopicRoot), c.hub_only) << c.topic;
  }
  EXPECT_FALSE(mqtt::hub_only_topic("rtmp/play/cam", ""));  // no hub: nothing reserved
}

}  // namespace
