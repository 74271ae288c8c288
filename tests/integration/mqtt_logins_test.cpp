// MQTT logins from the store against the real executable, made over the API by an administrator
// and used by real MQTT clients (the project's raw test client, mosquitto_pub and mosquitto_sub):
// a table of topic rights for publishing, subscribing, retained messages and wills, with "%u"
// and "%c" filled in; -u beside them keeping its meaning; anonymous clients accepted only while
// no login is set up, and disconnected when the first one is made; a client whose login
// changes or goes disconnected at once, its will checked again as it goes out, and its
// persistent session not resumed under other rights; the hostile administrator crossing each
// bound of a login, and the hostile client guessing secrets.
// ctest labels: threads

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/text_util.h"
#include "users/audit_log.h"
#include "users/sql.h"
#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using mqtt::PacketType;

constexpr const char* kUser = "operator";  // -u's login
constexpr const char* kUserPassword = "operator-pass";

// A form field's value, percent-encoded.
std::string form_encoded(const std::string& text) {
  std::string out;
  append_percent_encoded(out, text);
  return out;
}

struct Made {
  std::string response;
  std::string secret;  // empty when refused
  std::string id;
};

// One server for a group of cases, with an administrator's session and the logins' API.
class LoginServer {
 public:
  explicit LoginServer(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    RunningServer::Options options;
    options.extra_args = std::move(args);
    options.extra_env = std::move(env);
    // Free ports that someone took before the server bound them: new ones, a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      server_ = std::make_unique<RunningServer>(options);
      if (server_->process().output().find("MQTT broker started on") != std::string::npos &&
          server_->process().running()) {
        break;
      }
    }
    admin_ = login_session(server_->http_port(), "admin", kTestAdminDigest);
  }
  RunningServer& server() { return *server_; }
  int mqtt_port() const { return server_->mqtt_port(); }
  const std::string& admin() const { return admin_; }

  std::string call(const std::string& path, const std::string& body,
                   const std::string& session = "") {
    return raw_exchange(
               server_->http_port(),
               post_request(path, body,
                            "Cookie: tkz=" + (session.empty() ? admin_ : session) + "\r\n"))
        .response;
  }
  // Makes a login; patterns one a line.
  Made make(const std::string& name, const std::string& publish, const std::string& subscribe,
            const std::string& kind = "media_server") {
    Made made;
    made.response = call("/api/mqtt_login_create", "name=" + form_encoded(name) + "&kind=" + kind +
                                                       "&publish=" + form_encoded(publish) +
                                                       "&subscribe=" + form_encoded(subscribe));
    std::smatch match;
    const std::string body = chunked_body(made.response);
    if (std::regex_search(body, match, std::regex("\"secret\":\"(mq_[0-9a-f]+)\""))) {
      made.secret = match[1];
    }
    if (std::regex_search(body, match, std::regex("\"id\":([0-9]+)"))) made.id = match[1];
    return made;
  }
  // Waits for the broker to have taken the n-th snapshot of logins since start.
  bool wait_snapshot(std::size_t n) {
    return wait_until([&] { return count_of(server_->process().output(), "MQTT logins: ") >= n; });
  }

 private:
  std::unique_ptr<RunningServer> server_;
  std::string admin_;
};

// The audit log's entries about MQTT logins in data.db, oldest first, as "actor address action
// object result".
std::vector<std::string> audit_entries(const std::filesystem::path& dir) {
  SqlConnection connection;
  std::vector<std::string> lines;
  if (!connection.open((dir / "data.db").c_str())) return lines;
  AuditLog log(connection);
  for (const AuditEntry& e : log.since(0, 1000)) {
    if (!e.action.starts_with("mqtt_login_")) continue;
    lines.push_back(e.actor + " " + e.address + " " + e.action + " " + e.object + " " + e.result);
  }
  return lines;
}

int connect_as(MqttTestClient& client, const std::string& id, std::optional<std::string> user,
               std::optional<std::string> password, bool clean = true,
               const std::string& will_topic = "", bool* session_present = nullptr) {
  auto packet = mqtt::client_connect(id, clean);
  packet.user_name = std::move(user);
  packet.password = std::move(password);
  if (!will_topic.empty()) {
    packet.has_will = true;
    packet.will_topic = will_topic;
    packet.will_payload = "gone:" + id;
  }
  if (session_present == nullptr) return client.connect(packet);
  client.send(mqtt::encode(packet));
  const auto connack = client.next_of(PacketType::kConnack);
  if (!connack) return -1;
  *session_present = connack->session_present;
  return connack->return_code;
}

// The topics of the PUBLISHes a client gets until one on `marker` arrives, leaving out the
// retained messages its subscription brought (those of the other cases).
std::vector<std::string> topics_until(MqttTestClient& c, const std::string& marker) {
  std::vector<std::string> topics;
  while (auto p = c.next_of(PacketType::kPublish, 10s)) {
    if (p->qos == 1) c.ack(PacketType::kPuback, p->packet_id);
    if (p->topic == marker) return topics;
    if (!p->retain) topics.push_back(p->topic);
  }
  topics.push_back("(marker never came)");
  return topics;
}

// The rights table: three logins beside -u, on one server.
class MqttRights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_ = std::make_unique<LoginServer>(std::vector<std::string>{"-u", kUser, kUserPassword});
    ASSERT_FALSE(hub_->admin().empty()) << hub_->server().process().output();
    cam_ = hub_->make("cam1", "media/%u/#\nstatus/%c", "control/%u/#");
    node_ = hub_->make("node1", "", "rtmp/#\nmedia/+/stats", "node");
    alice_ = hub_->make("alice", "chat/%u", "chat/#\n$SYS/broker/#\nclients/%c/#", "person");
    ASSERT_FALSE(cam_.secret.empty()) << cam_.response;
    ASSERT_FALSE(node_.secret.empty()) << node_.response;
    ASSERT_FALSE(alice_.secret.empty()) << alice_.response;
    ASSERT_TRUE(hub_->wait_snapshot(3)) << hub_->server().process().output();
  }
  static void TearDownTestSuite() { hub_.reset(); }

  static std::string secret_of(const std::string& login) {
    if (login == "cam1") return cam_.secret;
    if (login == "node1") return node_.secret;
    if (login == "alice") return alice_.secret;
    return kUserPassword;
  }
  static int connect(MqttTestClient& client, const std::string& login, const std::string& id,
                     const std::string& will_topic = "") {
    return connect_as(client, id, login, secret_of(login), true, will_topic);
  }
  // A -u client that sees every topic but the broker's own.
  static void watch(MqttTestClient& watcher, const std::string& id) {
    ASSERT_EQ(connect(watcher, kUser, id), 0);
    ASSERT_EQ(watcher.subscribe("#", 0), 0);
  }

  static inline std::unique_ptr<LoginServer> hub_;
  static inline Made cam_, node_, alice_;
};

TEST_F(MqttRights, PublishGoesOutOnlyWhereTheLoginMayPublish) {
  MqttTestClient watcher(hub_->mqtt_port());
  watch(watcher, "pub-watcher");
  struct Case {
    const char* login;
    const char* client_id;
    const char* topic;
    bool forwarded;
  };
  const Case cases[] = {
      {"cam1", "cam1-a", "media/cam1/stats", true},
      {"cam1", "cam1-a", "media/cam1/deep/level", true},
      {"cam1", "cam1-a", "media/cam2/stats", false},  // %u is its own name only
      {"cam1", "cam1-a", "status/cam1-a", true},      // %c: its own client id
      {"cam1", "cam1-a", "status/cam1-b", false},
      {"cam1", "cam1-a", "control/cam1/x", false},      // may read there, not write
      {"cam1", "cam1-a", "rtmp/play/x", false},         // the hub's topics stay the hub's
      {"node1", "node1-a", "media/cam1/stats", false},  // no publish rights at all
      {"alice", "alice-a", "chat/alice", true},
      {"alice", "alice-a", "chat/bob", false},
      {"operator", "op-a", "anything/at/all", true},  // -u keeps its meaning
      {"operator", "op-a", "rtmp/play/x", false},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& c : cases) {
    MqttTestClient client(hub_->mqtt_port());
    ASSERT_EQ(connect(client, c.login, c.client_id), 0) << c.login;
    // QoS 1: acknowledged whatever it may do, as MQTT 3.1.1 has no way to refuse.
    client.publish(c.topic, "x", 1, static_cast<std::uint16_t>(++n));
    ASSERT_TRUE(client.next_of(PacketType::kPuback)) << c.login << " " << c.topic;
    client.disconnect();
    if (c.forwarded) expected.push_back(c.topic);
  }
  MqttTestClient marker(hub_->mqtt_port());
  ASSERT_EQ(connect(marker, kUser, "pub-marker"), 0);
  marker.publish("marker/publish", "end");
  EXPECT_EQ(topics_until(watcher, "marker/publish"), expected);
  const std::string out = hub_->server().process().output();
  EXPECT_NE(out.find("MQTT client cam1-a may not publish on media/cam2/stats: acknowledged, not "
                     "forwarded"),
            std::string::npos)
      << out;
}

TEST_F(MqttRights, SubscribeIsGrantedOnlyWithinTheLoginsPatterns) {
  struct Case {
    const char* login;
    const char* client_id;
    const char* filter;
    int code;  // SUBACK: the granted QoS, or 0x80
  };
  const Case cases[] = {
      {"cam1", "cam1-s", "control/cam1/#", 1},
      {"cam1", "cam1-s", "control/cam1/restart", 1},
      {"cam1", "cam1-s", "control/+/restart", 0x80},  // would read other cameras' commands
      {"cam1", "cam1-s", "control/#", 0x80},
      {"cam1", "cam1-s", "media/cam1/#", 0x80},  // may write there, not read
      {"node1", "node1-s", "rtmp/#", 1},
      {"node1", "node1-s", "rtmp/play/+", 1},
      {"node1", "node1-s", "media/+/stats", 1},
      {"node1", "node1-s", "media/cam1/stats", 1},
      {"node1", "node1-s", "media/#", 0x80},
      {"node1", "node1-s", "#", 0x80},
      {"alice", "alice-s", "$SYS/broker/#", 1},
      {"alice", "alice-s", "$SYS/#", 0x80},
      {"alice", "alice-s", "clients/alice-s/#", 1},  // %c
      {"alice", "alice-s", "clients/+/#", 0x80},
      {"operator", "op-s", "#", 1},
  };
  std::uint16_t packet_id = 0;
  for (const auto& c : cases) {
    MqttTestClient client(hub_->mqtt_port());
    ASSERT_EQ(connect(client, c.login, c.client_id), 0) << c.login;
    EXPECT_EQ(client.subscribe(c.filter, 1, ++packet_id), c.code) << c.login << " " << c.filter;
  }
  const std::string out = hub_->server().process().output();
  EXPECT_NE(out.find("MQTT client cam1-s may not subscribe to control/+/restart: refused"),
            std::string::npos)
      << out;
}

TEST_F(MqttRights, RetainedMessagesReachOnlyThoseWhoMayReadThem) {
  // Retained by -u's client, with the real command-line publisher.
  for (const char* topic : {"media/cam1/stats", "media/cam2/stats", "control/cam1/restart",
                            "control/cam2/restart", "chat/bob", "secret/plans"}) {
    ChildProcess pub(
        {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(hub_->mqtt_port()), "-u",
         kUser, "-P", kUserPassword, "-i", "retainer", "-q", "1", "-r", "-t", topic, "-m", "kept"},
        hub_->server().dir());
    ASSERT_EQ(pub.wait_exit(), 0) << pub.output();
  }
  struct Case {
    const char* login;
    const char* filter;
    std::vector<std::string> retained;  // sorted
  };
  const Case cases[] = {
      {"node1", "media/+/stats", {"media/cam1/stats", "media/cam2/stats"}},
      {"node1", "#", {}},  // refused: nothing retained comes either
      {"cam1", "control/cam1/#", {"control/cam1/restart"}},
      {"cam1", "control/+/restart", {}},
      {"alice", "chat/#", {"chat/bob"}},
      {"alice", "secret/#", {}},
  };
  for (const auto& c : cases) {
    MqttTestClient client(hub_->mqtt_port());
    ASSERT_EQ(connect(client, c.login, std::string("ret-") + c.login), 0);
    client.subscribe(c.filter, 1);
    // The broker answers a PINGREQ after the retained messages it queued before it.
    client.send(mqtt::encode(mqtt::Bare{PacketType::kPingreq}));
    std::vector<std::string> got;
    while (auto p = client.next(10s)) {
      if (p->type == PacketType::kPingresp) break;
      if (p->type == PacketType::kPublish) got.push_back(p->topic);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.retained) << c.login << " " << c.filter;
  }
  // The same through the real command-line subscriber.
  ChildProcess sub(
      {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(hub_->mqtt_port()), "-u",
       "cam1", "-P", cam_.secret, "-t", "control/cam1/#", "-v", "-C", "1", "-W", "20"},
      hub_->server().dir());
  EXPECT_EQ(sub.wait_exit(30s), 0) << sub.output();
  EXPECT_EQ(sub.output(), "control/cam1/restart kept\n");
}

TEST_F(MqttRights, WillsGoOutOnlyWhereTheLoginMayPublish) {
  MqttTestClient watcher(hub_->mqtt_port());
  watch(watcher, "will-watcher");
  struct Case {
    const char* login;
    const char* client_id;
    const char* will_topic;
    bool goes_out;
  };
  const Case cases[] = {
      {"cam1", "cam1-w", "status/cam1-w", true},
      {"cam1", "cam1-w2", "status/cam1-other", false},  // another client's status
      {"cam1", "cam1-w3", "media/cam1/offline", true},
      {"alice", "alice-w", "chat/bob", false},
      {"node1", "node1-w", "rtmp/stop/x", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    MqttTestClient doomed(hub_->mqtt_port());
    ASSERT_EQ(connect(doomed, c.login, c.client_id, c.will_topic), 0);
    // Leaves without DISCONNECT: a will that stands goes out now.
    if (c.goes_out) expected.push_back(c.will_topic);
  }
  // The wills go out as the broker sees each connection end, in no set order; then nothing more.
  std::vector<std::string> got;
  while (got.size() < expected.size()) {
    const auto p = watcher.next_of(PacketType::kPublish, 10s);
    if (!p) break;
    if (!p->retain) got.push_back(p->topic);
  }
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  MqttTestClient marker(hub_->mqtt_port());
  ASSERT_EQ(connect(marker, kUser, "will-marker"), 0);
  marker.publish("marker/wills", "end");
  EXPECT_EQ(topics_until(watcher, "marker/wills"), std::vector<std::string>{});
  EXPECT_NE(hub_->server().process().output().find(
                "MQTT client cam1-w2 may not publish on status/cam1-other: its will is dropped"),
            std::string::npos);
}

TEST_F(MqttRights, BadSecretsAndUnknownNamesAreRefused) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    int code;
  };
  const Case cases[] = {
      {"cam1", "mq_wrong", 4},
      {"cam1", std::nullopt, 4},
      {"cam1", node_.secret, 4},  // another login's secret
      {"CAM1", cam_.secret, 4},   // MQTT user names are exact
      {"nobody", "x", 4},
      {std::nullopt, std::nullopt, 4},  // -u is set: no anonymous clients
      {"cam1", cam_.secret, 0},
      {kUser, kUserPassword, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    MqttTestClient client(hub_->mqtt_port());
    EXPECT_EQ(connect_as(client, "guess-" + std::to_string(++n), c.user, c.password), c.code)
        << c.user.value_or("(none)");
  }
}

// Logins that change or go while their clients are connected.
TEST(MqttLoginChanges, AnonymousUntilTheFirstLoginThenOnlyLogins) {
  LoginServer hub;
  ASSERT_FALSE(hub.admin().empty()) << hub.server().process().output();
  const auto overview = [&] { return chunked_body(hub.call("/api/overview", "")); };
  EXPECT_NE(overview().find("\"code\":\"broker_unauthenticated\""), std::string::npos);
  EXPECT_NE(hub.server().process().output().find(
                "MQTT clients are not authenticated until an MQTT login is made in the console"),
            std::string::npos);

  MqttTestClient anonymous(hub.mqtt_port());
  ASSERT_EQ(connect_as(anonymous, "anon", std::nullopt, std::nullopt, true, "wills/anon"), 0);
  MqttTestClient any_name(hub.mqtt_port());
  ASSERT_EQ(connect_as(any_name, "any", "whoever", "whatever"), 0);  // no login yet: any is fine

  const Made cam = hub.make("cam1", "media/%u/#\nwills/#", "wills/#");
  ASSERT_FALSE(cam.secret.empty()) << cam.response;
  ASSERT_TRUE(hub.wait_snapshot(1));
  // Both are gone at once, the anonymous will with them: no rights to publish it any more.
  EXPECT_TRUE(anonymous.closed_by_broker());
  EXPECT_TRUE(any_name.closed_by_broker());
  EXPECT_NE(hub.server().process().output().find(
                "MQTT logins: 1 in the store, anonymous clients refused; 2 clients disconnected"),
            std::string::npos)
      << hub.server().process().output();
  EXPECT_EQ(overview().find("\"code\":\"broker_unauthenticated\""), std::string::npos);
  MqttTestClient late(hub.mqtt_port());
  EXPECT_EQ(connect_as(late, "anon2", std::nullopt, std::nullopt), 4);

  // A login's client stays while others change, and goes when its own login changes: its will
  // is checked against the new rights as it goes out.
  MqttTestClient watcher(hub.mqtt_port());
  ASSERT_EQ(connect_as(watcher, "cam-watch", "cam1", cam.secret), 0);
  ASSERT_EQ(watcher.subscribe("wills/#", 0), 0);
  MqttTestClient doomed(hub.mqtt_port());
  ASSERT_EQ(connect_as(doomed, "cam-doomed", "cam1", cam.secret, true, "wills/cam-doomed"), 0);
  const Made other = hub.make("other", "", "");
  ASSERT_TRUE(hub.wait_snapshot(2));
  EXPECT_FALSE(doomed.closed_by_broker(300ms));  // another login's change leaves it alone
  ASSERT_EQ(
      hub.call("/api/mqtt_login_update", "id=" + cam.id + "&publish=" + form_encoded("media/%u/#")),
      api_message_bytes("200 OK", "ok"));
  EXPECT_TRUE(doomed.closed_by_broker());
  EXPECT_TRUE(watcher.closed_by_broker());
  ASSERT_TRUE(wait_until([&] {
    return hub.server().process().output().find(
               "MQTT client cam-doomed may not publish on wills/cam-doomed: its will is dropped") !=
           std::string::npos;
  })) << hub.server().process().output();

  // A new secret: the old one stops working at once.
  const std::string renewed = chunked_body(hub.call("/api/mqtt_login_secret", "id=" + cam.id));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(renewed, match, std::regex("\"secret\":\"(mq_[0-9a-f]+)\"")))
      << renewed;
  ASSERT_TRUE(hub.wait_snapshot(4));
  MqttTestClient old_secret(hub.mqtt_port());
  EXPECT_EQ(connect_as(old_secret, "cam-old", "cam1", cam.secret), 4);
  MqttTestClient new_secret(hub.mqtt_port());
  EXPECT_EQ(connect_as(new_secret, "cam-new", "cam1", match[1].str()), 0);

  // Gone: its clients with it; with the last login gone anonymous clients are back.
  ASSERT_EQ(hub.call("/api/mqtt_login_delete", "id=" + cam.id), api_message_bytes("200 OK", "ok"));
  EXPECT_TRUE(new_secret.closed_by_broker());
  ASSERT_EQ(hub.call("/api/mqtt_login_delete", "id=" + other.id),
            api_message_bytes("200 OK", "ok"));
  ASSERT_TRUE(hub.wait_snapshot(6));
  MqttTestClient anonymous_again(hub.mqtt_port());
  EXPECT_EQ(connect_as(anonymous_again, "anon3", std::nullopt, std::nullopt), 0);

  // Every change is in the audit log, by whom, from where, on what.
  EXPECT_EQ(audit_entries(hub.server().dir()),
            (std::vector<std::string>{
                "admin 127.0.0.1 mqtt_login_create mqtt login cam1 (media_server) ok",
                "admin 127.0.0.1 mqtt_login_create mqtt login other (media_server) ok",
                "admin 127.0.0.1 mqtt_login_update mqtt login cam1 ok",
                "admin 127.0.0.1 mqtt_login_secret mqtt login cam1 ok",
                "admin 127.0.0.1 mqtt_login_delete mqtt login cam1 ok",
                "admin 127.0.0.1 mqtt_login_delete mqtt login other ok",
            }));
}

TEST(MqttLoginChanges, PersistentSessionsResumeOnlyUnderTheSameRights) {
  LoginServer hub;
  const Made node = hub.make("node1", "", "rtmp/#\nnodes/#", "node");
  const Made other = hub.make("node2", "", "rtmp/#\nnodes/#", "node");
  ASSERT_FALSE(node.secret.empty()) << node.response;
  ASSERT_TRUE(hub.wait_snapshot(2));
  bool present = true;
  {
    MqttTestClient first(hub.mqtt_port());
    ASSERT_EQ(connect_as(first, "node-s", "node1", node.secret, false, "", &present), 0);
    EXPECT_FALSE(present);
    ASSERT_EQ(first.subscribe("rtmp/#", 1), 1);
    first.disconnect();
  }
  {
    MqttTestClient again(hub.mqtt_port());
    ASSERT_EQ(connect_as(again, "node-s", "node1", node.secret, false, "", &present), 0);
    EXPECT_TRUE(present);  // the same rights: the session is resumed
    again.disconnect();
  }
  {
    // Another login with that client id does not inherit the session's subscriptions.
    MqttTestClient taker(hub.mqtt_port());
    ASSERT_EQ(connect_as(taker, "node-s", "node2", other.secret, false, "", &present), 0);
    EXPECT_FALSE(present);
    ASSERT_EQ(taker.subscribe("nodes/#", 1), 1);
    taker.disconnect();
  }
  // Narrower rights for node2: its session is not resumed.
  ASSERT_EQ(
      hub.call("/api/mqtt_login_update", "id=" + other.id + "&subscribe=" + form_encoded("rtmp/#")),
      api_message_bytes("200 OK", "ok"));
  ASSERT_TRUE(hub.wait_snapshot(3));
  MqttTestClient after(hub.mqtt_port());
  ASSERT_EQ(connect_as(after, "node-s", "node2", other.secret, false, "", &present), 0);
  EXPECT_FALSE(present);
}

// The hostile administrator crossing each bound of a login, and a user who is no administrator.
TEST(MqttLoginBounds, EachBoundIsRefusedWithItsReason) {
  LoginServer hub({"-u", kUser, kUserPassword}, {"VELTRANE_MQTT_MAX_LOGINS=2"});
  ASSERT_FALSE(hub.admin().empty());
  const std::string patterns_reason =
      "publish and subscribe: topic filters, one a line (with %u and %c), at most 32 of 512 "
      "bytes each";
  const std::string name_reason = "name: 1 to 64 letters, digits or . _ - @";
  std::string many;
  for (int i = 0; i < 33; ++i) many += "t/" + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string reason;
  };
  const Case cases[] = {
      {std::string(65, 'n'), "kind=node", name_reason},
      {"a/b", "kind=node", name_reason},
      {"$hub", "kind=node", name_reason},
      {"", "kind=node", name_reason},
      {"cam+1", "kind=node", name_reason},
      {kUser, "kind=node", "that name is the broker's own login (-u)"},
      {"ok1", "kind=robot", "kind: media_server, node or person"},
      {"ok1", "", "kind: media_server, node or person"},
      {"ok1", "kind=node&label=" + std::string(101, 'l'), "label too long"},
      {"ok1", "kind=node&label=%01", "label too long"},
      {"ok1", "kind=node&publish=" + form_encoded(many), patterns_reason},
      {"ok1", "kind=node&subscribe=" + form_encoded(std::string(513, 'p')), patterns_reason},
      {"ok1", "kind=node&subscribe=" + form_encoded("a/#/b"), patterns_reason},
      {"ok1", "kind=node&publish=" + form_encoded("100%"), patterns_reason},
      {"ok1", "kind=node&publish=" + form_encoded("a/%x"), patterns_reason},
      {"ok1", "kind=node&publish=%ZZ", patterns_reason},
  };
  for (const auto& c : cases) {
    const std::string response =
        hub.call("/api/mqtt_login_create", "name=" + form_encoded(c.name) + "&" + c.fields);
    EXPECT_EQ(response, api_message_bytes("400 Bad Request", c.reason))
        << c.name << " " << c.fields;
  }
  // Each refusal is in the audit log with its reason.
  const std::vector<std::string> refusals = audit_entries(hub.server().dir());
  ASSERT_EQ(refusals.size(), std::size(cases));
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_TRUE(refusals[i].starts_with("admin 127.0.0.1 mqtt_login_create mqtt login ") &&
                refusals[i].ends_with(" " + cases[i].reason))
        << refusals[i];
  }
  // At the bounds themselves: accepted.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "t/" + std::to_string(i) + "\n";
  const Made full = hub.make(std::string(64, 'n'), thirty_two, std::string(512, 'p'));
  EXPECT_FALSE(full.secret.empty()) << full.response;
  const Made second = hub.make("second", "", "");
  EXPECT_FALSE(second.secret.empty()) << second.response;
  EXPECT_EQ(hub.make("third", "", "").response,
            api_message_bytes("400 Bad Request", "at most 2 MQTT logins (mqtt_max_logins)"));
  EXPECT_EQ(hub.make("SECOND", "", "").response.find("\"secret\""), std::string::npos);
  // Updates are held to the same rules, and an unknown id is said so.
  EXPECT_EQ(
      hub.call("/api/mqtt_login_update", "id=" + second.id + "&subscribe=" + form_encoded(many)),
      api_message_bytes("400 Bad Request", patterns_reason));
  EXPECT_EQ(hub.call("/api/mqtt_login_update", "id=999&kind=node"),
            api_message_bytes("400 Bad Request", "no such login"));
  EXPECT_EQ(hub.call("/api/mqtt_login_delete", "id=x"),
            api_message_bytes("400 Bad Request", "id needed"));
  // The secret is never listed.
  const std::string list = chunked_body(hub.call("/api/mqtt_login_list", ""));
  EXPECT_NE(list.find("\"name\":\"second\""), std::string::npos) << list;
  EXPECT_EQ(list.find("mq_"), std::string::npos) << list;
  EXPECT_EQ(list.find(full.secret), std::string::npos);

  // A user who is no administrator manages nothing.
  ASSERT_EQ(hub.call("/api/user_save", "user=viewer&pwd=viewer-pass"),
            api_message_bytes("200 OK", "ok"));
  const std::string viewer = login_session(hub.server().http_port(), "viewer", "viewer-pass");
  ASSERT_FALSE(viewer.empty());
  for (const char* path :
       {"/api/mqtt_login_list", "/api/mqtt_login_create", "/api/mqtt_login_update",
        "/api/mqtt_login_secret", "/api/mqtt_login_delete"}) {
    EXPECT_EQ(hub.call(path, "id=" + second.id + "&name=x&kind=node", viewer),
              api_message_bytes("403 Forbidden", "forbidden"))
        << path;
  }
  EXPECT_EQ(raw_exchange(hub.server().http_port(), post_request("/api/mqtt_login_list", ""))
                .response.substr(0, 25),
            "HTTP/1.1 401 Unauthorized");
}

// Guessing a secret is throttled as guessing -u's password is: after the free failures from one
// address the next attempt waits before its refusal, while the right secret from another
// address still gets in.
TEST(MqttLoginBounds, GuessingSecretsIsSlowedDown) {
  LoginServer hub;
  const Made cam = hub.make("cam1", "", "");
  ASSERT_FALSE(cam.secret.empty());
  ASSERT_TRUE(hub.wait_snapshot(1));
  for (int i = 0; i < 10; ++i) {
    MqttTestClient guess(hub.mqtt_port());
    ASSERT_EQ(connect_as(guess, "g" + std::to_string(i), "cam1", "mq_guess"), 4);
  }
  MqttTestClient held(hub.mqtt_port());
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_as(held, "g-held", "cam1", cam.secret), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
  EXPECT_NE(hub.server().process().output().find("MQTT: failed logins from 127.0.0.1: further "
                                                 "attempts are slowed down"),
            std::string::npos);
  MqttTestClient owner(hub.mqtt_port(), "127.0.0.2");
  EXPECT_EQ(connect_as(owner, "owner", "cam1", cam.secret), 0);
}

}  // namespace
