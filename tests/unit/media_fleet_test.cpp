// The fleet's picture without real servers: the declared-servers setting, the statistics page's
// parser, what callbacks and statistics do to a stream's places (relays, a viewer leaving an
// edge, statistics winning, a restart, staleness, an unreachable server), the registry's bounds,
// and the poller's bounds against hostile statistics pages.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "fleet/media_poller.h"
#include "fleet/media_servers_setting.h"
#include "streams/rtmp_stats.h"
#include "streams/stream_registry.h"

namespace veltrane {
namespace {

// Entries are split on ';' and fields within an entry are space-separated key=value pairs. The
// trailing ';' leaves an empty entry, and the expected count of two shows it is skipped. The id is
// host:port whether the rtmp value carries a scheme and path or not.
TEST(MediaServersSetting, DeclaredServersAndMistakes) {
  const auto two = parse_media_servers(
      "name=a rtmp=rtmp://10.0.0.5:1935/live stats=http://10.0.0.5:8080/stat "
      "control=http://10.0.0.5:8080/control ; rtmp=10.0.0.6:1936;");
  ASSERT_EQ(two.problem, "");
  ASSERT_EQ(two.servers.size(), 2u);
  EXPECT_EQ(two.servers[0].id, "10.0.0.5:1935");
  EXPECT_EQ(two.servers[0].name, "a");
  EXPECT_EQ(two.servers[0].stats_url, "http://10.0.0.5:8080/stat");
  EXPECT_EQ(two.servers[1].id, "10.0.0.6:1936");
  EXPECT_EQ(two.servers[1].control_url, "");
  // Each text holds exactly one mistake, so a non-empty problem for every one shows that each
  // check fires on its own.
  const char* wrong[] = {
      "name=a",                                // no rtmp address
      "rtmp=10.0.0.5",                         // no port
      "rtmp=h:1 stats=https://h/stat",         // not http://
      "rtmp=h:1 colour=blue",                  // unknown key
      "rtmp=h:1 name",                         // not key=value
      "rtmp=h:1; rtmp=h:1",                    // twice
      "rtmp=h:1 stats=http://h:99999999/stat"  // no such port
  };
  for (const char* text : wrong) EXPECT_NE(parse_media_servers(text).problem, "") << text;
  // An empty setting is not refused for lack of servers; it simply declares none.
  EXPECT_TRUE(parse_media_servers("").servers.empty());
}

// A statistics page as nginx writes it (trimmed): an origin with a publisher, a player and the
// edge's pull; a stream with players waiting for a publisher.
constexpr const char* kOriginStats = R"(<?xml version="1.0" encoding="utf-8" ?>
<rtmp><nginx_version>1.22.1</nginx_version><uptime>9</uptime><bw_in>800</bw_in>
<bytes_in>231003</bytes_in><bw_out>400</bw_out><bytes_out>49251</bytes_out>
<server><application><name>live</name><live>
<stream><name>cam1</name><time>8497</time><bw_in>700</bw_in><bytes_in>231003</bytes_in>
<bw_out>300</bw_out><bytes_out>49251</bytes_out>
<client><id>5</id><address>127.0.0.1</address><time>5728</time><flashver>LNX.11,1,102,55</flashver><active/></client>
<client><id>7</id><address>192.0.2.8</address><time>2000</time><flashver>LNX 9,0,124,2</flashver><active/></client>
<client><id>2</id><address>192.0.2.7</address><time>8700</time><flashver>FMLE/3.0 (compatible; Lavf59.27</flashver><publishing/><active/></client>
<meta><video><width>320</width><height>240</height><frame_rate>25</frame_rate><codec>H264</codec></video><audio><codec>AAC</codec></audio></meta>
<nclients>3</nclients><publishing/><active/></stream>
<stream><name>later</name><time>100</time>
<client><id>9</id><address>192.0.2.9</address><time>100</time><flashver>LNX 9,0,124,2</flashver></client>
</stream>
</live></application></server></rtmp>)";

// The page lists two streams: cam1 with three clients, and later with one player but no publisher.
TEST(RtmpStatsParser, ReadsStreamsClientsAndMedia) {
  const RtmpStats stats = parse_rtmp_stats(kOriginStats);
  ASSERT_TRUE(stats.ok) << stats.error;
  EXPECT_EQ(stats.bytes_in, 231003u);
  ASSERT_EQ(stats.streams.size(), 2u);
  const StatStream& cam = stats.streams[0];
  EXPECT_EQ(cam.app, "live");
  EXPECT_EQ(cam.name, "cam1");
  EXPECT_EQ(cam.video_codec, "H264");
  EXPECT_EQ(cam.audio_codec, "AAC");
  EXPECT_EQ(cam.width, 320);
  EXPECT_EQ(cam.frame_rate, 25);
  ASSERT_EQ(cam.clients.size(), 3u);
  EXPECT_TRUE(cam.clients[2].publishing);
  // The page's time of 8700 becomes 8.7 seconds, so client times are read as milliseconds.
  EXPECT_DOUBLE_EQ(cam.clients[2].seconds, 8.7);
  // Three clients under cam1 plus one under later gives 4. The client count covers every stream,
  // including a player without an active tag, rather than reading nclients.
  EXPECT_EQ(stats.clients, 4u);
  // Each refused input must come with a reason: an empty page, HTML, unclosed elements and raw
  // control bytes.
  for (const char* bad : {"", "<html>not found</html>", "<rtmp><server>", "\x01\x02"}) {
    const RtmpStats refused = parse_rtmp_stats(bad);
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.error, "") << bad;
  }
}

// kA is the server that SetUp declares with a statistics URL, so it counts as polled; kE is known
// only from callbacks.
constexpr const char* kA = "127.0.0.1:1935";
constexpr const char* kE = "127.0.0.1:1937";

// Each test starts from a registry that knows kA only. now is the clock handed to every call and
// moved by hand, so staleness never depends on real time.
class FleetRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaServerStatus polled;
    polled.id = kA;
    polled.stats_url = "http://127.0.0.1:8080/stat";
    registry.declare_server(polled);
  }
  // A callback with the fields nginx sends (tcurl empty and addr "<origin>/<app>/<name>" for
  // the edge's relay).
  void post(StreamRoute route, std::string_view call, std::string_view name,
            std::string_view server, std::string_view client_id,
            std::string_view addr = "192.0.2.1", std::string_view flashver = "LNX 9,0,124,2") {
    // An empty server stands for the relay's callback, which carries no tcurl or app. The registry
    // must then place it from addr and flashver alone.
    const std::string tcurl = server.empty() ? "" : "rtmp://" + std::string(server) + "/live";
    StreamEventFields f;
    f.route = route;
    f.call = call;
    f.name = name;
    f.client_id = client_id;
    f.tcurl = tcurl;
    f.app = server.empty() ? "" : "live";
    f.addr = addr;
    f.flashver = flashver;
    f.caller = "127.0.0.1";
    registry.record(f, now);
  }
  // Null means either that the stream is unknown or that it has no place on that server.
  const StreamPlace* at(std::string_view name, std::string_view server) {
    const StreamRecord* r = registry.find(name);
    return r == nullptr ? nullptr : r->place(server);
  }

  StreamRegistry registry{StreamRegistry::Limits{}};
  double now = 1000;
};

// Trace: publish on A, then the edge's player on E, then the edge's pull on E, whose flashver and
// addr naming origin/app/name make it a relay from A. Last comes the pull's own play on A, from
// the local address with that relay's flashver, which counts as a relay on A and not as a viewer.
// Only the edge's player is a viewer, so the total is 1.
TEST_F(FleetRegistryTest, ARelayIsNeitherViewerNorPublisherAndItsEdgeViewerLeavingEndsNothing) {
  post(StreamRoute::notice, "publish", "cam1", kA, "2");
  now += 5;
  post(StreamRoute::play, "play", "cam1", kE, "1");  // the edge's player, sent to A
  post(StreamRoute::notice, "publish", "cam1", "", "3", "127.0.0.1:1935/live/cam1",
       "ngx-local-relay");  // the edge's pull
  post(StreamRoute::play, "play", "cam1", kA, "5", "127.0.0.1",
       "LNX.11,1,102,55");  // its player on A
  const StreamPlace* edge = at("cam1", kE);
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->role, StreamRole::relay);
  EXPECT_EQ(edge->relay_from, kA);
  EXPECT_EQ(edge->viewer_count(), 1u);
  EXPECT_EQ(at("cam1", kA)->viewer_count(), 0u);
  EXPECT_EQ(at("cam1", kA)->relays, 1u);
  EXPECT_EQ(registry.publishers("cam1"), 1) << "a relay is no publisher";
  EXPECT_EQ(registry.find("cam1")->server.tcurl_host, kA);
  // started stays at the first publish time (1000) and is not moved by callbacks five seconds
  // later.
  EXPECT_EQ(registry.find("cam1")->started, 1000);
  EXPECT_EQ(registry.viewer_total(), 1u);

  // The edge's viewer leaves; then its pull ends, and A's side of it.
  post(StreamRoute::done, "play_done", "cam1", kE, "1");
  post(StreamRoute::stop, "publish_done", "cam1", "", "3", "127.0.0.1:1935/live/cam1",
       "ngx-local-relay");
  post(StreamRoute::done, "play_done", "cam1", kA, "5", "127.0.0.1", "LNX.11,1,102,55");
  // With its viewer and pull gone, the edge's place is removed, yet the stream stays live on A
  // with its start time unchanged. The relay's addr never created a third server, so only kA and
  // kE are listed.
  EXPECT_EQ(at("cam1", kE), nullptr);
  ASSERT_NE(registry.find_live("cam1"), nullptr);
  EXPECT_EQ(registry.find("cam1")->started, 1000);
  EXPECT_EQ(registry.servers().size(), 2u) << "no phantom server";
}

TEST_F(FleetRegistryTest, StatisticsWinRebuildAfterARestartAndEndWhatTheyNoLongerList) {
  // A restarted hub: nothing from callbacks, the persisted publisher of "old", then a poll.
  registry.restore(LiveChange{true, "old", kA, "live", "4", 0, 900}, now - 10);
  EXPECT_EQ(registry.publishers("old"), 1);
  // This callback is newer than the moment the poll was sent, so the page cannot show it and
  // reconcile must keep it.
  post(StreamRoute::play, "play", "later", kA, "11");  // a callback after the poll went out
  // The poll's window runs from half a second before now to half a second after, standing for when
  // the request went out and when the answer came back.
  registry.reconcile(kA, parse_rtmp_stats(kOriginStats), now - 0.5, now + 0.5);
  const StreamPlace* cam = at("cam1", kA);
  ASSERT_NE(cam, nullptr);
  EXPECT_TRUE(cam->on_air);
  EXPECT_EQ(cam->publisher_client_id, "2");
  EXPECT_EQ(cam->publisher_addr, "192.0.2.7");
  // The start is the window's later bound minus the publisher's listed time: now + 0.5 - 8.7.
  EXPECT_DOUBLE_EQ(cam->started, now + 0.5 - 8.7);
  // Client 7 is the one viewer. Client 5, local and with the relay's flashver, is counted among
  // relays instead.
  EXPECT_EQ(cam->viewer_count(), 1u);
  EXPECT_EQ(cam->relays, 1u);
  EXPECT_EQ(cam->media.video_codec, "H264");
  // old was restored as published but is missing from the page, so the statistics end it.
  EXPECT_EQ(registry.find("old")->state, StreamState::ended) << "gone from the statistics";
  EXPECT_EQ(at("later", kA)->viewer_count(), 2u) << "the listed player and the newer callback's";
  bool overflowed = true;
  // overflowed is set to true beforehand, so the check below proves the call clears it.
  const auto changes = registry.take_live_changes(overflowed);
  EXPECT_FALSE(overflowed);
  // The restored publisher produces no change because it came from storage, and later has no
  // publisher to report.
  ASSERT_EQ(changes.size(), 2u);  // cam1 on, old off (what was restored is stored already)
  EXPECT_FALSE(changes.back().on_air);
  EXPECT_EQ(changes.back().name, "old");

  // The server stops answering: its streams are stale at once, then end.
  now += 10;
  // Once the server is reported unreachable, its stream turns stale at once. A stale stream counts
  // toward no publisher, live stream or viewer total.
  registry.server_unreachable(kA, "statistics: cannot connect", now);
  EXPECT_EQ(registry.find("cam1")->state, StreamState::stale);
  EXPECT_EQ(registry.publishers("cam1"), 0);
  EXPECT_EQ(registry.live_count(), 0u);
  EXPECT_EQ(registry.viewer_total(), 0u);
  EXPECT_EQ(registry.server_state(*registry.server(kA), now), ServerState::unreachable);
  // Aging to more than twice stale_seconds past the report ends the stale stream.
  registry.age(now + 2 * registry.limits().stale_seconds + 1);
  EXPECT_EQ(registry.find("cam1")->state, StreamState::ended);
}

// kE is not polled. Until it sends an update, age leaves its streams alone; after the first
// update, its silence is measured from the last one. Trace: past stale_seconds the stream is
// stale, and past twice that it is ended.
TEST_F(FleetRegistryTest, UpdateCallbacksKeepAStreamFreshAndTheirSilenceMakesItStaleThenEnded) {
  const double stale = registry.limits().stale_seconds;
  post(StreamRoute::notice, "publish", "cam1", kE, "2");
  registry.age(now + 10 * stale);
  EXPECT_EQ(registry.find("cam1")->state, StreamState::live)
      << "a server that sends no updates and is not polled does not age";
  post(StreamRoute::notice, "update_publish", "cam1", kE, "2");
  EXPECT_TRUE(registry.server(kE)->sends_updates);
  registry.age(now + stale - 1);
  EXPECT_EQ(registry.find("cam1")->state, StreamState::live);
  registry.age(now + stale + 1);
  EXPECT_EQ(registry.find("cam1")->state, StreamState::stale);
  now += stale + 2;
  // A fresh update brings a stale stream back to live.
  post(StreamRoute::notice, "update_publish", "cam1", kE, "2");
  EXPECT_EQ(registry.find("cam1")->state, StreamState::live);
  registry.age(now + 2 * stale + 1);
  EXPECT_EQ(registry.find("cam1")->state, StreamState::ended);
  // An update of something the hub does not know (it restarted) puts it back on air.
  now += 3 * stale;
  // An update for a stream the registry has never seen creates it live, as a publish would.
  post(StreamRoute::notice, "update_publish", "cam2", kE, "8");
  EXPECT_NE(registry.find_live("cam2"), nullptr);
}

// kMaxServers + 50 plays of one stream each name a different server, so servers, the stream's
// places and the event log are all fed past their caps. Each must stop exactly at its bound.
TEST(FleetRegistryBounds, ServersAndPlacesAreBounded) {
  StreamRegistry registry{StreamRegistry::Limits{}};
  for (std::size_t i = 0; i < StreamRegistry::kMaxServers + 50; ++i) {
    // The two address parts i / 250 and i % 250 keep every host distinct; for example, i = 251
    // gives 1 and 1.
    const std::string tcurl =
        "rtmp://10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1935/live";
    const std::string client_id = std::to_string(i);
    StreamEventFields f;
    f.route = StreamRoute::play;
    f.call = "play";
    f.name = "hot";
    f.client_id = client_id;
    f.tcurl = tcurl;
    registry.record(f, 1);
  }
  EXPECT_EQ(registry.servers().size(), StreamRegistry::kMaxServers);
  EXPECT_EQ(registry.find("hot")->places.size(), StreamRecord::kMaxPlaces);
  EXPECT_EQ(registry.events().size(), StreamRegistry::Limits{}.event_log_capacity);
}

// A statistics page that misbehaves: answers with `reply` after reading the request, or holds
// the connection without answering when reply is empty.
class HostileStatsServer {
 public:
  // Binding port 0 lets the system choose a free port, which url() reads back. The thread accepts
  // a single connection and reads up to the end of the headers.
  explicit HostileStatsServer(std::string reply) : reply_(std::move(reply)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::streambuf request;
      boost::asio::read_until(socket, request, "\r\n\r\n", ec);
      // With an empty reply nothing is written, and the loop below holds the connection open until
      // destruction. The poller can only end it through its timeout.
      if (!reply_.empty()) boost::asio::write(socket, boost::asio::buffer(reply_), ec);
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  ~HostileStatsServer() {
    // done_ is set before join so the thread's holding loop ends.
    done_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/stat";
  }

 private:
  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The limits are a 500 ms timeout and a 64 KiB body, and big is one byte over that. In the chunked
// case, the hex size 10001 is 65537 bytes. Each case must fail with its own reason, and within 20
// seconds, so a fetch that ignored the timeout would show up here.
TEST(MediaPollerBounds, HostilePagesAreRefusedWithAReason) {
  FetchLimits limits;
  limits.timeout = std::chrono::milliseconds(500);
  limits.max_body_bytes = 64 * 1024;
  const std::string big(limits.max_body_bytes + 1, 'x');
  const struct {
    std::string reply;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "larger than 65536 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + big, "larger than"},
      {"", "no answer within 500 ms"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "status 404"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot xml!!", "not XML"},
  };
  for (const auto& c : cases) {
    HostileStatsServer server(c.reply);
    const auto begun = std::chrono::steady_clock::now();
    const PollResult result = MediaPoller::poll_once("h:1", server.url(), limits);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.reason << ": " << result.error;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  }
  // The same page the parser test reads, served with its exact length, must be accepted and yield
  // both streams.
  HostileStatsServer good("HTTP/1.1 200 OK\r\nContent-Length: " +
                          std::to_string(std::string_view(kOriginStats).size()) + "\r\n\r\n" +
                          kOriginStats);
  const PollResult result = MediaPoller::poll_once("h:1", good.url(), limits);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.stats.streams.size(), 2u);
}

// A statistics page whose answers follow a script, one connection each: "ok" a good page, "down"
// a connection closed without an answer; past the script's end it stays down.
class ScriptedStatsServer {
 public:
  // The script is followed one entry per accepted connection, in order.
  explicit ScriptedStatsServer(std::vector<std::string> script) : script_(std::move(script)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(std::string_view(kOriginStats).size()) +
                               "\r\nConnection: close\r\n\r\n" + std::string(kOriginStats);
      for (std::size_t i = 0;; ++i) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || done_) return;
        boost::asio::streambuf request;
        boost::asio::read_until(socket, request, "\r\n\r\n", ec);
        // Any entry but "ok", and every connection past the script's end, gets nothing. The socket
        // closes when this iteration ends, and the poller sees that as a failure.
        if (i < script_.size() && script_[i] == "ok")
          boost::asio::write(socket, boost::asio::buffer(good), ec);
      }
    });
  }
  // The accept is blocking, so done_ is set first, and then a connection of its own wakes the
  // thread so it can see the flag and return before join.
  ~ScriptedStatsServer() {
    done_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);  // the accept above waits for one more connection
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    acceptor_.close(ec);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/stat";
  }

 private:
  std::vector<std::string> script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One failed poll, or two, leave a server as it was; the third in a row makes it unreachable,
// and a good page starts the count again.
TEST(MediaPollerFailures, OnlyFailuresInARowMakeAServerUnreachable) {
  // The script has nine entries; the tenth poll falls past the end and is down. Expected counts:
  // 0, 1, 0, 1, 2, 0, 1, 2, 3, 4. The server is unreachable only from the third failure in a row.
  ScriptedStatsServer server({"ok", "down", "ok", "down", "down", "ok", "down", "down", "down"});
  const std::string url = server.url();
  std::mutex mutex;
  std::vector<std::pair<int, bool>> seen;  // failures in a row, unreachable
  MediaPoller poller;
  MediaPoller::Options options;
  options.interval = std::chrono::milliseconds(20);
  // The long timeout makes each failure come from the closed connection rather than from waiting.
  options.limits.timeout = std::chrono::milliseconds(10000);
  poller.start(
      {{"h:1", url}}, options,
      [&](PollResult result) {
        // Every result must be ok exactly when its failure count is zero.
        EXPECT_EQ(result.ok, result.failures_in_a_row == 0) << result.error;
        const std::lock_guard lock(mutex);
        seen.emplace_back(result.failures_in_a_row, result.unreachable);
      },
      nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      // Polling goes on until ten results have arrived, with a 60-second deadline as the limit.
      if (seen.size() >= 10) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  poller.stop();
  const std::vector<std::pair<int, bool>> expected = {
      {0, false}, {1, false}, {0, false}, {1, false}, {2, false},
      {0, false}, {1, false}, {2, false}, {3, true},  {4, true}};
  // Results that arrived after the tenth but before stop returned are cut off before the
  // comparison.
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace veltrane
