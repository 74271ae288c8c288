// The stream registry: what each callback means, what it does to a stream, and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streams/stream_registry.h"

namespace veltrane {
namespace {

// Each case pairs the endpoint a callback arrived on with its call field. A known call value sets
// the kind whatever the endpoint, "update_publish" falls to other, and only an empty call falls
// back to the endpoint's own kind.
TEST(StreamEventTest, CallFieldDecidesAndTheEndpointStandsInWithoutOne) {
  struct Case {
    StreamRoute route;
    std::string_view call;
    StreamEventKind kind;
  };
  const Case cases[] = {
      {StreamRoute::notice, "publish", StreamEventKind::publish},
      {StreamRoute::play, "play", StreamEventKind::play},
      {StreamRoute::stop, "publish_done", StreamEventKind::publish_done},
      {StreamRoute::done, "play_done", StreamEventKind::play_done},
      {StreamRoute::done, "done", StreamEventKind::done},
      {StreamRoute::notice, "update_publish", StreamEventKind::other},
      // A media server configured with other URLs: the call still tells.
      {StreamRoute::play, "publish", StreamEventKind::publish},
      {StreamRoute::notice, "play_done", StreamEventKind::play_done},
      // No call field: the endpoint's usual meaning.
      {StreamRoute::play, "", StreamEventKind::play},
      {StreamRoute::done, "", StreamEventKind::play_done},
      {StreamRoute::stop, "", StreamEventKind::publish_done},
      {StreamRoute::notice, "", StreamEventKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_stream_event(c.route, c.call), c.kind)
        << route_name(c.route) << " call=" << c.call;
  }
}

// tcurl_host keeps what lies between "://" and the next slash, without any user:password@ part. A
// text with no "://" or with nothing before it gives an empty host.
TEST(StreamEventTest, TcUrlHost) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"rtmp://127.0.0.1:1935/live", "127.0.0.1:1935"},
      {"rtmp://media-1/live/sub", "media-1"},
      {"rtmp://user:pw@[::1]:1935/live", "[::1]:1935"},
      {"rtmp://edge", "edge"},
      {"", ""},
      {"not a url", ""},
      {"://x/y", ""},
  };
  for (const auto& [tcurl, host] : cases) EXPECT_EQ(tcurl_host(tcurl), host) << tcurl;
}

// Posts events as the media server does: on_publish to notice, on_play to play, on_play_done to
// done, on_publish_done to stop (and optionally on_done to done with call=done).
class RegistryFixture : public ::testing::Test {
 protected:
  // The clock starts at 1000 and each post advances it by one second, so the first event of a test
  // is stamped 1000 and later events never share a time.
  StreamRegistry registry{StreamRegistry::Limits{}};
  double now = 1000;

  // Every post carries the same tcurl, app and client address. Only the route, call, name, client
  // id and posting server vary, so the checks below can tell which fields came from which event.
  void post(StreamRoute route, std::string_view call, std::string_view name,
            std::string_view client_id, std::string_view caller = "10.0.0.5") {
    StreamEventFields f;
    f.route = route;
    f.call = call;
    f.name = name;
    f.client_id = client_id;
    f.tcurl = "rtmp://media-1:1935/live";
    f.app = "live";
    f.addr = "192.0.2.9";
    f.caller = caller;
    registry.record(f, now);
    now += 1;
  }
  void publish(std::string_view name, std::string_view id) {
    post(StreamRoute::notice, "publish", name, id);
  }
  void play(std::string_view name, std::string_view id) {
    post(StreamRoute::play, "play", name, id);
  }
  void play_done(std::string_view name, std::string_view id) {
    post(StreamRoute::done, "play_done", name, id);
  }
  void publish_done(std::string_view name, std::string_view id) {
    post(StreamRoute::stop, "publish_done", name, id);
  }
  void done(std::string_view name, std::string_view id) {
    post(StreamRoute::done, "done", name, id);
  }
};

TEST_F(RegistryFixture, PublishPlayAndTheirEndsWithRepeatedGenericEnds) {
  publish("cam", "1");
  play("cam", "4");
  play("cam", "5");
  play("cam", "5");  // told twice: one viewer
  const StreamRecord* live = registry.find_live("cam");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->viewer_count(), 2u);
  EXPECT_EQ(live->publisher_client_id, "1");
  EXPECT_EQ(live->publisher_addr, "192.0.2.9");
  EXPECT_EQ(live->server.caller, "10.0.0.5");
  EXPECT_EQ(live->server.app, "live");
  EXPECT_EQ(live->server.tcurl_host, "media-1:1935");
  // The stream started at the publish, the first post at time 1000; the plays that follow do not
  // move it.
  EXPECT_EQ(live->started, 1000);
  EXPECT_EQ(registry.live_count(), 1u);
  EXPECT_EQ(registry.viewer_total(), 2u);

  play_done("cam", "4");
  done("cam", "4");  // the generic end after the specific one changes nothing
  EXPECT_EQ(registry.find("cam")->viewer_count(), 1u);
  done("cam", "5");  // only the generic end: the player leaves
  EXPECT_EQ(registry.find("cam")->viewer_count(), 0u);
  EXPECT_EQ(registry.find("cam")->state, StreamState::live);

  done("cam", "1");  // the generic end with the publisher's id ends the stream
  const StreamRecord* ended = registry.find("cam");
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->state, StreamState::ended);
  EXPECT_EQ(registry.find_live("cam"), nullptr);
  EXPECT_EQ(registry.live_count(), 0u);
  EXPECT_EQ(registry.viewer_total(), 0u);
  publish_done("cam", "1");  // and the specific end after it changes nothing
  EXPECT_EQ(registry.live_count(), 0u);

  // The counts follow each event as posted, even repeated or ignored ones: three plays although
  // only two viewers, three generic done events, and four posts on the done route once the
  // play_done is added.
  EXPECT_EQ(registry.events_of(StreamEventKind::publish), 1u);
  EXPECT_EQ(registry.events_of(StreamEventKind::play), 3u);
  EXPECT_EQ(registry.events_of(StreamEventKind::done), 3u);
  EXPECT_EQ(registry.events_on(StreamRoute::done), 4u);
  // History is capped at kHistoryLength entries, and the nine posts fill it. The late publish_done
  // still goes in as the newest entry though it changed no counts.
  std::vector<StreamEventKind> history;
  ended->for_each_history([&](const StreamHistoryEntry& h) { history.push_back(h.kind); });
  ASSERT_EQ(history.size(), StreamRecord::kHistoryLength);
  EXPECT_EQ(history.back(), StreamEventKind::publish_done);
}

// A second publish replaces the publisher's client id. The end for id 1 no longer matches the
// current publisher and is ignored, while an end with an empty id matches any publisher.
TEST_F(RegistryFixture, ALateEndOfAnEarlierPublisherLeavesTheNewOneLive) {
  publish("cam", "1");
  publish("cam", "7");  // reconnected before the first one's end arrived
  publish_done("cam", "1");
  ASSERT_NE(registry.find_live("cam"), nullptr);
  EXPECT_EQ(registry.find_live("cam")->publisher_client_id, "7");
  publish_done("cam", "");  // a poster that sends no client id ends whoever is on
  EXPECT_EQ(registry.find_live("cam"), nullptr);
}

// A play before any publish makes a waiting stream that already counts its viewer, and the publish
// then keeps that viewer. Ends for a name never seen are logged but make no record, so the log
// holds four events and the registry one stream.
TEST_F(RegistryFixture, PlayersBeforeThePublisherAndEndsOfUnknownStreams) {
  play("later", "3");
  EXPECT_EQ(registry.find("later")->state, StreamState::waiting);
  EXPECT_EQ(registry.find("later")->viewer_count(), 1u);
  publish("later", "8");
  EXPECT_EQ(registry.find_live("later")->viewer_count(), 1u);
  publish_done("never", "2");
  play_done("never", "2");
  EXPECT_EQ(registry.find("never"), nullptr) << "an end alone makes no stream";
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.events().size(), 4u);
}

// Trace with capacity 3: a, b and c publish at times 1 to 3 and b ends at 4. At 5, d needs room
// and b, the only ended stream, is evicted. The update at 6 refreshes a, so at 7, with a, c and d
// all live, e evicts c, whose last event was at 3.
TEST(StreamRegistryBoundsTest, CapacityEvictsIdleStreamsFirstThenTheQuietestLiveOne) {
  StreamRegistry registry({.capacity = 3, .retention_seconds = 600, .event_log_capacity = 5});
  double now = 0;
  auto post = [&](std::string_view call, std::string_view name) {
    StreamEventFields f;
    f.route = StreamRoute::notice;
    f.call = call;
    f.name = name;
    f.client_id = "1";
    registry.record(f, now += 1);
  };
  post("publish", "a");
  post("publish", "b");
  post("publish", "c");
  post("publish_done", "b");
  post("publish", "d");  // full: b, the only idle one, goes
  EXPECT_EQ(registry.find("b"), nullptr);
  EXPECT_NE(registry.find_live("a"), nullptr);
  post("update_publish", "a");  // a is the newest now; c the quietest
  post("publish", "e");
  EXPECT_EQ(registry.find("c"), nullptr);
  EXPECT_NE(registry.find_live("a"), nullptr);
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.live_count(), 3u);
  EXPECT_EQ(registry.evicted(), 2u);
  EXPECT_EQ(registry.streams_seen(), 5u);

  // Seven events were posted, numbered from 1, and the log of five keeps sequences 3 to 7.
  ASSERT_EQ(registry.events().size(), 5u) << "the log keeps the last five";
  EXPECT_EQ(registry.events().front().sequence, 3u);
  EXPECT_EQ(registry.events().back().sequence, 7u);
  EXPECT_EQ(registry.events().back().name, "e");

  // Streams are listed by latest activity, newest first: e at 7, a at 6, d at 5.
  std::vector<std::string> order;
  registry.for_each_stream([&](const StreamRecord& r) { order.push_back(r.name); });
  EXPECT_EQ(order, (std::vector<std::string>{"e", "a", "d"}));
}

// Retention is 60 seconds after a stream's last event. gone ended at 10, so it is still kept at 69
// (59 seconds) and removed at 71 (61 seconds). A live stream, or a waiting one with a viewer, is
// never expired.
TEST(StreamRegistryBoundsTest, EndedStreamsAgeOutAndLiveOnesStay) {
  StreamRegistry registry({.capacity = 100, .retention_seconds = 60, .event_log_capacity = 10});
  auto post = [&](std::string_view call, std::string_view name, double at) {
    StreamEventFields f;
    f.route = StreamRoute::notice;
    f.call = call;
    f.name = name;
    f.client_id = "1";
    registry.record(f, at);
  };
  post("publish", "live", 0);
  post("publish", "gone", 0);
  post("publish_done", "gone", 10);
  post("play", "watched", 10);  // waiting with a viewer: kept
  registry.expire(69);
  EXPECT_NE(registry.find("gone"), nullptr);
  registry.expire(71);
  EXPECT_EQ(registry.find("gone"), nullptr);
  EXPECT_NE(registry.find("live"), nullptr);
  EXPECT_NE(registry.find("watched"), nullptr);
  // With its only viewer gone at 20, watched is idle and expires at 81, 61 seconds later, leaving
  // only the live stream.
  post("play_done", "watched", 20);
  registry.expire(81);
  EXPECT_EQ(registry.find("watched"), nullptr);
  EXPECT_EQ(registry.size(), 1u);
}

// Distinct client ids go beyond kMaxTrackedViewers by 100. viewer_count and viewer_total still
// count every player, but the place keeps only kMaxTrackedViewers ids, and the event log stops at
// its default capacity.
TEST(StreamRegistryBoundsTest, AFloodOfPlayersIsCountedButOnlySoManyIdsAreKept) {
  StreamRegistry registry(StreamRegistry::Limits{});
  const std::size_t players = StreamPlace::kMaxTrackedViewers + 100;
  for (std::size_t i = 0; i < players; ++i) {
    const std::string id = std::to_string(i);
    StreamEventFields f;
    f.route = StreamRoute::play;
    f.name = "hot";
    f.client_id = id;
    registry.record(f, 1);
  }
  const StreamRecord* hot = registry.find("hot");
  EXPECT_EQ(hot->viewer_count(), players);
  EXPECT_EQ(hot->places.front().viewers.size(), StreamPlace::kMaxTrackedViewers);
  EXPECT_EQ(registry.viewer_total(), players);
  EXPECT_EQ(registry.events().size(), StreamRegistry::Limits{}.event_log_capacity);
}

}  // namespace
}  // namespace veltrane
