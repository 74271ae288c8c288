// ctest labels: rabbitmq threads
// One picture of the fleet on every hub: a two-node RabbitMQ cluster on loopback
// (tests/support/rabbitmq-cluster), three hubs publishing into it (two through node a, one
// through node b), and two nginx media servers whose callbacks go to hub 1 and hub 2, each with
// an ffmpeg publisher. Every hub's /api/streams and /api/media_servers must show both streams and
// both servers, each with the hub that heard it; hostile views published straight into the
// cluster (too large, malformed, naming another hub) are refused and change nothing; hub 1
// killed with SIGKILL leaves no ghost: its entries go from the others within the expiry while
// they go on showing each other.
//
// Skipped where rabbitmq-server is not installed. About 40 s, the cluster's start included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/rtmp_media_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using Json = nlohmann::json;

constexpr int kExpirySeconds = 6;

std::string source_root() {
  // tests/integration/<this file> -> the clone.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

class HubViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::system("test -x /usr/lib/rabbitmq/bin/rabbitmq-server") != 0) return;
    cluster_dir_ = std::make_unique<TempDir>();
    const std::string script = source_root() + "/tests/support/rabbitmq-cluster";
    const std::string out =
        shell_output(script + " start " + (cluster_dir_->path() / "c").string() + " 2>&1");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) cluster_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!cluster_.contains("RMQ_MQTT_A")) cluster_error_ = out;
  }
  static void TearDownTestSuite() {
    if (cluster_dir_) {
      shell_output(source_root() + "/tests/support/rabbitmq-cluster stop " +
                   (cluster_dir_->path() / "c").string() + " 2>&1");
    }
    cluster_dir_.reset();
  }

  void SetUp() override {
    if (!cluster_dir_) GTEST_SKIP() << "rabbitmq-server is not installed";
    ASSERT_TRUE(cluster_.contains("RMQ_MQTT_A")) << cluster_error_;
  }

  std::string node(char which) const {
    return "tcp://127.0.0.1:" + cluster_.at(which == 'a' ? "RMQ_MQTT_A" : "RMQ_MQTT_B");
  }

  // Hub n on free ports (again on new ones when a port was taken before it bound it), into the
  // cluster through first, then the other node.
  struct Hub {
    std::unique_ptr<RunningServer> server;
    std::string cookie;
    std::string id;
  };
  Hub start_hub(int n, char first, const std::vector<std::string>& more_env = {}) {
    Hub hub;
    hub.id = "hub" + std::to_string(n);
    const char second = first == 'a' ? 'b' : 'a';
    for (int attempt = 0; attempt < 5 && hub.cookie.empty(); ++attempt) {
      RunningServer::Options options;
      options.extra_env = {"VELTRANE_STREAM_EVENTS_ALLOW=127.0.0.0/8",
                           "VELTRANE_PUBLISHER_SERVERS=" + node(first) + "," + node(second),
                           "VELTRANE_PUBLISHER_USER=" + cluster_.at("RMQ_USER"),
                           "VELTRANE_PUBLISHER_PASSWORD=" + cluster_.at("RMQ_PASSWORD"),
                           "VELTRANE_PUBLISHER_CLIENT_ID=events-" + hub.id,
                           "VELTRANE_HUB_ID=" + hub.id,
                           "VELTRANE_HUB_VIEW_SECONDS=1",
                           "VELTRANE_HUB_VIEW_MAX_KB=16",
                           "VELTRANE_HUB_VIEW_EXPIRY_SECONDS=" + std::to_string(kExpirySeconds)};
      for (const auto& e : more_env) options.extra_env.push_back(e);
      hub.server = std::make_unique<RunningServer>(options);
      hub.cookie = login_session(hub.server->http_port(), "admin", kTestAdminDigest);
    }
    return hub;
  }

  static Json get_json(const Hub& hub, const std::string& target) {
    const std::string bytes =
        "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: tkz=" + hub.cookie +
        "\r\n\r\n";
    Json parsed = Json::parse(chunked_body(raw_exchange(hub.server->http_port(), bytes).response),
                              nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }

  // Which hub each entry of the list came from, by the entry's key: "" for the hub's own.
  static std::multimap<std::string, std::string> heard(const Hub& hub, const std::string& route,
                                                       const std::string& list,
                                                       const std::string& key) {
    std::multimap<std::string, std::string> out;
    const Json reply = get_json(hub, route);
    if (!reply.contains(list)) return out;
    for (const Json& entry : reply[list]) {
      if (!entry.contains(key) || !entry[key].is_string()) continue;
      out.emplace(entry[key].get<std::string>(),
                  entry.contains("hub") ? entry["hub"].get<std::string>() : "");
    }
    return out;
  }
  // The other hubs a hub lists in /api/hubs.
  static std::set<std::string> listed_hubs(const Hub& hub) {
    std::set<std::string> out;
    const Json reply = get_json(hub, "/api/hubs");  // kept: the loop reads into it
    if (!reply.contains("hubs")) return out;
    for (const Json& h : reply["hubs"]) out.insert(h["hub"].get<std::string>());
    return out;
  }
  static std::string outputs(const Hub* hubs, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "--- " + hubs[i].id + "\n" + hubs[i].server->process().output();
    return out;
  }
  static bool shows(const std::multimap<std::string, std::string>& seen, const std::string& name,
                    const std::string& from) {
    auto [first, last] = seen.equal_range(name);
    for (auto it = first; it != last; ++it)
      if (it->second == from) return true;
    return false;
  }

  // Publishes payload on topic straight into node b, as any client of the cluster could (by
  // default with the hubs' own login).
  bool publish_raw(const std::string& topic, const std::string& payload,
                   const std::string& user = "", const std::string& password = "") {
    const auto file = cluster_dir_->path() / "payload";
    std::ofstream(file, std::ios::binary) << payload;
    const std::string command = "mosquitto_pub -h 127.0.0.1 -p " + cluster_.at("RMQ_MQTT_B") +
                                " -u '" + (user.empty() ? cluster_.at("RMQ_USER") : user) +
                                "' -P '" + (user.empty() ? cluster_.at("RMQ_PASSWORD") : password) +
                                "' -q 1 -t '" + topic + "' -f " + file.string() +
                                " >/dev/null 2>&1; echo $?";
    return shell_output(command).starts_with("0");
  }
  // rabbitmqctl on node a, through the cluster script.
  std::string rabbitmqctl(const std::string& arguments) {
    return shell_output(source_root() + "/tests/support/rabbitmq-cluster ctl " +
                        (cluster_dir_->path() / "c").string() + " a " + arguments + " 2>&1");
  }

  static inline std::unique_ptr<TempDir> cluster_dir_;
  static inline std::map<std::string, std::string> cluster_;
  static inline std::string cluster_error_;
};

TEST_F(HubViewsTest, EveryHubShowsTheWholeFleetAndADeadHubLeavesNoGhost) {
  Hub hubs[3] = {start_hub(1, 'a'), start_hub(2, 'b'), start_hub(3, 'a')};
  for (const Hub& hub : hubs) {
    ASSERT_FALSE(hub.cookie.empty()) << (hub.server ? hub.server->process().output() : "");
  }
  // Media server m1 calls hub 1, m2 calls hub 2.
  TempDir work;
  std::unique_ptr<RtmpMediaServer> m1, m2;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Two ports told apart: a port picked twice would let one nginx answer for both.
    const int p1 = free_port();
    int p2 = free_port();
    while (p2 == p1) p2 = free_port();
    m1 = std::make_unique<RtmpMediaServer>(p1, hubs[0].server->http_port());
    m2 = std::make_unique<RtmpMediaServer>(p2, hubs[1].server->http_port());
    if (m1->wait_listening() && m2->wait_listening()) break;
  }
  ASSERT_TRUE(m1->wait_listening() && m2->wait_listening()) << m1->error_log() << m2->error_log();
  ChildProcess cam1(ffmpeg_publish_until_ended_command(m1->url("cam1")), work.path());
  ChildProcess cam2(ffmpeg_publish_until_ended_command(m2->url("cam2")), work.path());

  // Every hub: cam1 heard by hub 1, cam2 by hub 2 (its own entries carry no "hub").
  for (int i = 0; i < 3; ++i) {
    const std::string by1 = i == 0 ? "" : "hub1";
    const std::string by2 = i == 1 ? "" : "hub2";
    EXPECT_TRUE(wait_until(
        [&] {
          const auto streams = heard(hubs[i], "/api/streams?state=live", "streams", "name");
          const auto servers = heard(hubs[i], "/api/media_servers", "servers", "id");
          return shows(streams, "cam1", by1) && shows(streams, "cam2", by2) &&
                 shows(servers, m1->id(), by1) && shows(servers, m2->id(), by2);
        },
        60s))
        << "hub" << i + 1 << ": " << get_json(hubs[i], "/api/streams").dump() << "\n"
        << get_json(hubs[i], "/api/hubs").dump();
  }
  EXPECT_EQ(get_json(hubs[2], "/api/hubs")["hub"], "hub3");
  const std::set<std::string> others_of[3] = {{"hub2", "hub3"}, {"hub1", "hub3"}, {"hub1", "hub2"}};

  // Hostile views through the cluster: each refused whole, the fleet's picture unchanged.
  const std::string good_line =
      "veltrane-hub-view 1 evil\nL {\"name\":\"ghost\",\"state\":\"live\"}\n";
  struct Hostile {
    const char* what;
    std::string topic, payload;
  } hostile[] = {
      {"over the bound of 16 KiB", "veltrane/hubs/evil",
       good_line + "O {\"name\":\"" + std::string(20000, 'x') + "\",\"state\":\"ended\"}\n"},
      {"an entry that is not JSON", "veltrane/hubs/evil", good_line + "L {\"name\":\"ghost2\",\n"},
      {"nested past the bound", "veltrane/hubs/evil",
       good_line + "L {\"a\":" + std::string(50, '[') + std::string(50, ']') + "}\n"},
      {"a first line naming another hub", "veltrane/hubs/evil",
       "veltrane-hub-view 1 hub2\nL {\"name\":\"ghost\",\"state\":\"live\"}\n"},
      {"an id no hub may have", "veltrane/hubs/ev~il", "veltrane-hub-view 1 ev~il\n"},
      {"far over the bound, skipped as it arrives", "veltrane/hubs/evil",
       good_line + "O {\"name\":\"" + std::string(200000, 'x') + "\",\"state\":\"ended\"}\n"},
  };
  const auto refused_before = get_json(hubs[2], "/api/hubs")["refused"].get<std::int64_t>();
  for (const Hostile& h : hostile) ASSERT_TRUE(publish_raw(h.topic, h.payload)) << h.what;
  EXPECT_TRUE(wait_until(
      [&] {
        return get_json(hubs[2], "/api/hubs")["refused"].get<std::int64_t>() ==
               refused_before + static_cast<std::int64_t>(std::size(hostile));
      },
      20s))
      << get_json(hubs[2], "/api/hubs").dump() << hubs[2].server->process().output();
  for (int i = 0; i < 3; ++i) {
    const auto streams = heard(hubs[i], "/api/streams", "streams", "name");
    EXPECT_FALSE(streams.contains("ghost")) << get_json(hubs[i], "/api/streams").dump();
    EXPECT_FALSE(streams.contains("ghost2"));
    // The other hubs' views go on arriving (waited for: a loaded machine may let one lapse).
    EXPECT_TRUE(wait_until(
        [&] {
          const auto seen = heard(hubs[i], "/api/streams", "streams", "name");
          return listed_hubs(hubs[i]) == others_of[i] &&
                 shows(seen, "cam1", i == 0 ? "" : "hub1") &&
                 shows(seen, "cam2", i == 1 ? "" : "hub2");
        },
        30s))
        << get_json(hubs[i], "/api/hubs").dump() << "\n"
        << get_json(hubs[i], "/api/streams").dump() << "\n"
        << outputs(hubs, 3);
  }
  EXPECT_TRUE(hubs[2].server->process().wait_for_output("Hub view refused", 5s));

  // Hub 1 dies: its entries go within the expiry (and a period), the others carry on.
  hubs[0].server->kill();
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(wait_until(
        [&] {
          const auto streams = heard(hubs[i], "/api/streams", "streams", "name");
          const auto servers = heard(hubs[i], "/api/media_servers", "servers", "id");
          return !shows(streams, "cam1", "hub1") && !shows(servers, m1->id(), "hub1") &&
                 shows(streams, "cam2", i == 1 ? "" : "hub2");
        },
        std::chrono::seconds(kExpirySeconds + 10)))
        << get_json(hubs[i], "/api/streams").dump();
    EXPECT_TRUE(wait_until(
        [&] { return listed_hubs(hubs[i]) == std::set<std::string>{i == 1 ? "hub3" : "hub2"}; },
        30s))
        << get_json(hubs[i], "/api/hubs").dump() << outputs(hubs + 1, 2);
  }
  EXPECT_TRUE(hubs[1].server->process().wait_for_output("Hub hub1 left the fleet's views", 5s));

  // The runbook's topic permission: a media servers' login may publish its events but nothing
  // under veltrane/hubs/, so it cannot speak for a hub; the hubs' own login can.
  rabbitmqctl("add_user media media-secret");
  rabbitmqctl("set_permissions -p / media '.*' '.*' '.*'");
  rabbitmqctl("set_topic_permissions -p / media amq.topic '^(?!veltrane\\.hubs\\.).*' '.*'");
  const auto view_of = [](const std::string& id) {
    return "veltrane-hub-view 1 " + id + "\nL {\"name\":\"from-" + id + "\",\"state\":\"live\"}\n";
  };
  publish_raw("veltrane/hubs/intruder", view_of("intruder"), "media", "media-secret");
  ASSERT_TRUE(publish_raw("veltrane/hubs/visitor", view_of("visitor")));
  EXPECT_TRUE(wait_until(
      [&] {
        return shows(heard(hubs[2], "/api/streams", "streams", "name"), "from-visitor", "visitor");
      },
      20s));
  EXPECT_FALSE(heard(hubs[2], "/api/streams", "streams", "name").contains("from-intruder"))
      << get_json(hubs[2], "/api/hubs").dump();
  // Nothing here broke a hub's connection to the cluster, the hostile messages included.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(hubs[i].server->process().output().find("Hub views: connection to the cluster lost"),
              std::string::npos)
        << outputs(hubs + i, 1);
  }
  end_publisher(cam1);
  end_publisher(cam2);
}

}  // namespace
