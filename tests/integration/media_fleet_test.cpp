// The hub's picture of a real fleet: three nginx media servers with the RTMP module on loopback
// (two origins and an edge that pulls from an origin), each with its statistics and control
// pages and update callbacks every 2 s, ffmpeg publishers and players, and the executable with
// stream admission on. After each step (publish, play, relay through the edge, a viewer leaving
// the edge, a second publisher of a live name, a restart of the hub with streams on air, kill -9
// of an origin, an operator dropping a viewer, a key disabled and its stream cut) the console's
// API must agree with every server's own statistics.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "tests/support/rtmp_media_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using Json = nlohmann::json;

constexpr int kUpdateSeconds = 2;
constexpr int kPollSeconds = 2;
constexpr const char* kRelayPlayer = "LNX.11,1,102,55";  // what nginx's pull says it is

// One server's statistics as the test reads them: per stream, the publisher and the players.
struct StatsView {
  bool answered = false;
  struct Stream {
    std::string publisher, publisher_address;
    std::size_t players = 0;
  };
  std::map<std::string, Stream> streams;
};

StatsView read_stats(const RtmpMediaServer& server) {
  StatsView view;
  const std::string xml = server.stats();
  pugi::xml_document doc;
  if (xml.empty() || !doc.load_string(xml.c_str())) return view;
  view.answered = true;
  for (const auto& stream : doc.select_nodes("/rtmp/server/application/live/stream")) {
    StatsView::Stream& s = view.streams[stream.node().child_value("name")];
    for (const pugi::xml_node client : stream.node().children("client")) {
      if (client.child("publishing")) {
        s.publisher = client.child_value("id");
        s.publisher_address = client.child_value("address");
      } else if (std::string(client.child_value("flashver")) != kRelayPlayer) {
        ++s.players;
      }
    }
  }
  return view;
}

class MediaFleetTest : public ::testing::Test {
 protected:
  // The servers and the hub on free ports; a port taken by someone else before its server bound
  // it (they were free a moment before) means all of them again on new ports.
  void SetUp() override {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (fleet_started()) break;
    }
    ASSERT_TRUE(hub_ && !cookie_.empty()) << (hub_ ? hub_->process().output() : "no hub");
  }

  bool fleet_started() {
    hub_.reset();
    edge_.reset();
    origin_a_.reset();
    origin_b_.reset();
    hub_http_ = free_port();
    hub_mqtt_ = free_port();
    const RtmpMediaServer::Options a{free_port(), kUpdateSeconds, 0};
    const RtmpMediaServer::Options b{free_port(), kUpdateSeconds, 0};
    origin_a_ = std::make_unique<RtmpMediaServer>(free_port(), hub_http_, a);
    origin_b_ = std::make_unique<RtmpMediaServer>(free_port(), hub_http_, b);
    const RtmpMediaServer::Options e{free_port(), kUpdateSeconds, origin_a_->port()};
    edge_ = std::make_unique<RtmpMediaServer>(free_port(), hub_http_, e);
    std::string declared;
    for (const auto& [name, server] : servers()) {
      if (!server->wait_listening() ||
          !wait_until([&] { return read_stats(*server).answered; }, 10s)) {
        return false;
      }
      const std::string http = "http://127.0.0.1:" + std::to_string(server->stats_port());
      declared += "name=" + name + " rtmp=" + server->id() + " stats=" + http +
                  "/stat control=" + http + "/control;";
    }
    env_ = {"VELTRANE_STREAM_ADMISSION=on",
            "VELTRANE_STREAM_EVENTS_ALLOW=127.0.0.0/8",
            "VELTRANE_MEDIA_SERVERS=" + declared,
            "VELTRANE_MEDIA_POLL_SECONDS=" + std::to_string(kPollSeconds),
            "VELTRANE_MEDIA_UPDATE_SECONDS=" + std::to_string(kUpdateSeconds),
            "VELTRANE_MEDIA_STALE_INTERVALS=3"};
    return start_hub();
  }

  std::vector<std::pair<std::string, RtmpMediaServer*>> servers() const {
    return {{"origin-a", origin_a_.get()}, {"origin-b", origin_b_.get()}, {"edge", edge_.get()}};
  }

  // The hub (again) on its ports in its folder; false when it does not come up.
  bool start_hub() {
    RunningServer::Options options;
    options.extra_env = env_;
    options.http_port = hub_http_;
    options.mqtt_port = hub_mqtt_;
    options.run_dir = hub_dir_.path();
    hub_ = std::make_unique<RunningServer>(options);
    cookie_ = login_session(hub_http_, "admin", kTestAdminDigest);
    return !cookie_.empty();
  }

  std::string request(const std::string& head, const std::string& body = "") {
    const std::string cookie = "Cookie: tkz=" + cookie_ + "\r\n";
    const std::string bytes =
        body.empty() && head.starts_with("GET ")
            ? head + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + cookie + "\r\n"
            : post_request(head, body, cookie);
    return raw_exchange(hub_http_, bytes).response;
  }
  Json get_json(const std::string& target) {
    Json parsed = Json::parse(chunked_body(request("GET " + target)), nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }
  std::string make_key(const std::string& names) {
    Json made = Json::parse(chunked_body(request("/api/stream_key_create", "names=" + names)),
                                  nullptr, false);
    return made.is_object() && made.contains("key") ? made["key"].get<std::string>() : "";
  }

  // The place of stream on server in the API, or an empty object.
  Json place(const std::string& stream, const std::string& server) {
    Json streams = get_json("/api/streams")["streams"];
    for (const Json& s : streams) {
      if (s["name"] != stream) continue;
      for (const Json& p : s["places"])
        if (p["server"] == server) return p;
    }
    return Json::object();
  }

  // "" when the API shows what server's statistics show: each stream it publishes (origin, or a
  // relay when the publisher is a pull) with the same publisher and the same number of players,
  // and nothing on air there that the statistics do not list; a server that does not answer
  // shows nothing live. Otherwise what differs.
  std::string disagreement(const RtmpMediaServer& server) {
    const StatsView stats = read_stats(server);
    std::ostringstream diff;
    std::map<std::string, Json> api;
    Json streams = get_json("/api/streams")["streams"];
    for (const Json& s : streams) {
      for (const Json& p : s["places"]) {
        if (p["server"] == server.id() && p["on_air"] == true && p["stale"] == false) {
          api[s["name"]] = p;
        }
      }
    }
    for (const auto& [name, s] : stats.streams) {
      if (s.publisher.empty()) continue;
      const auto found = api.find(name);
      if (found == api.end()) {
        diff << name << " is on air on " << server.id() << " but not live in the API; ";
        continue;
      }
      const Json& p = found->second;
      const std::string role =
          s.publisher_address.find('/') != std::string::npos ? "relay" : "origin";
      if (p["publisher"] != s.publisher || p["role"] != role ||
          p["viewers"] != static_cast<int>(s.players)) {
        diff << name << ": statistics " << role << " publisher " << s.publisher << " players "
             << s.players << ", API " << p.dump() << "; ";
      }
    }
    for (const auto& [name, p] : api) {
      const auto found = stats.streams.find(name);
      if (found == stats.streams.end() || found->second.publisher.empty()) {
        diff << name << " is live on " << server.id() << " in the API but not in its statistics; ";
      }
    }
    return diff.str();
  }
  // Waits until the API agrees with every server; the last disagreement when it never does.
  std::string wait_agreement() {
    std::string last;
    wait_until(
        [&] {
          last.clear();
          for (const auto& [name, server] : servers()) last += disagreement(*server);
          return last.empty();
        },
        30s);
    return last;
  }

  TempDir hub_dir_;
  TempDir work_;
  int hub_http_ = 0;
  int hub_mqtt_ = 0;
  std::vector<std::string> env_;
  std::unique_ptr<RtmpMediaServer> origin_a_, origin_b_, edge_;
  std::unique_ptr<RunningServer> hub_;
  std::string cookie_;
};

TEST_F(MediaFleetTest, TheApiAgreesWithEveryServerThroughRelaysCrashesRestartsAndCuts) {
  const std::string cam_key = make_key("cam1");
  const std::string studio_key = make_key("studio");
  ASSERT_FALSE(cam_key.empty() || studio_key.empty()) << hub_->process().output();
  const std::string a = origin_a_->id(), b = origin_b_->id(), e = edge_->id();

  // Publish on both origins; a player on origin A.
  ChildProcess cam(ffmpeg_publish_until_ended_command(origin_a_->url("cam1?key=" + cam_key)),
                   work_.path());
  ChildProcess studio(
      ffmpeg_publish_until_ended_command(origin_b_->url("studio?key=" + studio_key)), work_.path());
  ASSERT_TRUE(wait_until([&] { return place("cam1", a)["on_air"] == true; }, 30s))
      << get_json("/api/streams").dump() << hub_->process().output() << cam.output();
  ChildProcess viewer_a(ffmpeg_play_command(origin_a_->url("cam1"), 110), work_.path());
  ASSERT_TRUE(wait_until([&] { return place("cam1", a)["viewers"] == 1; }, 30s));
  EXPECT_EQ(wait_agreement(), "");
  Json servers = get_json("/api/media_servers");
  EXPECT_EQ(servers["up"], 3) << servers.dump();
  const double cam_started = place("cam1", a)["started"].get<double>();

  // A player on the edge: the edge relays cam1 from A; the relay is no viewer of A.
  {
    ChildProcess viewer_e(ffmpeg_play_command(edge_->url("cam1"), 110), work_.path());
    ASSERT_TRUE(wait_until(
        [&] {
          Json p = place("cam1", e);
          return p["viewers"] == 1 && p["on_air"] == true && p["role"] == "relay";
        },
        30s))
        << edge_->error_log() << edge_->stats();
    EXPECT_EQ(wait_agreement(), "");
    Json relay = place("cam1", e);
    EXPECT_EQ(relay["role"], "relay");
    EXPECT_EQ(relay["relay_from"], a);
    EXPECT_EQ(place("cam1", a)["viewers"], 1);
    EXPECT_EQ(place("cam1", a)["relays"], 1);
    viewer_e.send_signal(SIGINT);
    viewer_e.wait_exit(30s);
    EXPECT_FALSE(viewer_e.running());
  }
  // The edge's viewer left: the origin's stream goes on, with its start unchanged.
  ASSERT_TRUE(wait_until(
      [&] { return place("cam1", e).empty() || place("cam1", e)["viewers"] == 0; }, 30s));
  EXPECT_EQ(wait_agreement(), "");
  EXPECT_EQ(get_json("/api/stream?name=cam1")["state"], "live");
  EXPECT_EQ(place("cam1", a)["started"].get<double>(), cam_started);

  // A second publisher of the live name on the other origin is refused, and the events say so.
  {
    ChildProcess second(ffmpeg_publish_command(origin_b_->url("cam1?key=" + cam_key), 5),
                        work_.path());
    EXPECT_NE(second.wait_exit(30s), 0) << "the second publisher must be dropped";
  }
  bool refused_logged = false;
  Json events = get_json("/api/events")["events"];
  for (const Json& event : events) {
    refused_logged = refused_logged || (event["name"] == "cam1" && event["media_server"] == b &&
                                        event["refused"] == "already live");
  }
  EXPECT_TRUE(refused_logged);

  // The update callbacks were answered 2xx: nginx kept both streams on air through them.
  EXPECT_TRUE(cam.running() && studio.running());

  // The hub dies with streams on air and comes back: the live set it kept refuses a second cam1
  // at once, and the picture is whole again within a poll.
  hub_->kill();
  ASSERT_TRUE(start_hub()) << hub_->process().output();
  {
    ChildProcess second(ffmpeg_publish_command(origin_b_->url("cam1?key=" + cam_key), 5),
                        work_.path());
    EXPECT_NE(second.wait_exit(30s), 0)
        << "no duplicate publisher across a restart\n" << hub_->process().output();
  }
  EXPECT_EQ(wait_agreement(), "");
  EXPECT_EQ(place("cam1", a)["viewers"], 1);
  EXPECT_EQ(place("studio", b)["on_air"], true);

  // kill -9 of origin B: its server is unreachable, studio is no longer live, and its name is
  // free for a publisher on A.
  origin_b_->kill();
  ASSERT_TRUE(wait_until([&] { return place("studio", b)["stale"] == true; }, 30s));
  EXPECT_NE(get_json("/api/stream?name=studio")["state"], "live");
  bool b_unreachable = false;
  Json states = get_json("/api/media_servers")["servers"];
  for (const Json& s : states)
    b_unreachable = b_unreachable || (s["id"] == b && s["state"] == "unreachable");
  EXPECT_TRUE(b_unreachable);
  ChildProcess studio_on_a(
      ffmpeg_publish_until_ended_command(origin_a_->url("studio?key=" + studio_key)), work_.path());
  EXPECT_TRUE(wait_until([&] { return place("studio", a)["on_air"] == true; }, 30s))
      << studio_on_a.output();

  // An administrator drops the viewer on A through its control page.
  Json viewers = get_json("/api/stream?name=cam1")["viewers"];
  ASSERT_EQ(viewers.size(), 1u) << viewers.dump();
  const std::string drop =
      request("/api/stream_drop",
              "name=cam1&server=" + a + "&clientid=" + viewers[0]["clientid"].get<std::string>());
  EXPECT_EQ(status_line(drop), "HTTP/1.1 200 OK") << drop;
  viewer_a.wait_exit(30s);
  EXPECT_FALSE(viewer_a.running());
  EXPECT_TRUE(wait_until([&] { return place("cam1", a)["viewers"] == 0; }, 30s));
  EXPECT_TRUE(hub_->process().wait_for_output("admin dropped viewer"));

  // The key is disabled and its stream cut: cam1's publisher leaves A.
  std::string key_id;
  Json keys = Json::parse(chunked_body(request("/api/stream_key_list", "x=1")))["data"];
  for (const Json& k : keys)
    if (k["names"] == "cam1") key_id = std::to_string(k["id"].get<long long>());
  const std::string cut = request("/api/stream_key_cut", "id=" + key_id);
  EXPECT_EQ(status_line(cut), "HTTP/1.1 200 OK") << cut;
  cam.wait_exit(30s);
  EXPECT_FALSE(cam.running()) << "the cut publisher ends";
  EXPECT_TRUE(
      wait_until([&] { return get_json("/api/stream?name=cam1")["state"] == "ended"; }, 30s));
  EXPECT_TRUE(hub_->process().wait_for_output("admin disabled stream key"));
  EXPECT_EQ(wait_agreement(), "");
  end_publisher(studio_on_a);
}

}  // namespace
