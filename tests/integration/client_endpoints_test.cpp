// The broker's clients over the API against the running executable, with real mosquitto_sub
// clients: the list shows each client's details and the broker's totals (also in the overview
// and in /metrics), an administrator disconnects one by id and it is gone, while an ordinary
// user, an unknown id, a malformed id and the hub's own publisher are refused; one client's
// detail lists its filters and its own message counts. The hub's own
// client (its id made at random by the broker) is shown to administrators only, and nobody
// else may take its id.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// Passed to the hub through VELTRANE_METRICS_TOKEN and sent back as the Bearer token that /metrics
// requires.
const std::string kMetricsToken = "scrape-token-0123456789";

// One hub is shared by every test in the suite, along with an administrator session and an
// ordinary user's session. Each test uses its own client ids, so the JSON lookups by id do not
// collide across tests.
class ClientEndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.extra_env = {"VELTRANE_METRICS_TOKEN=" + kMetricsToken};
    server_ = std::make_unique<RunningServer>(options);
    admin_ = login_session(server_->http_port(), "admin", kTestAdminDigest);
    ASSERT_FALSE(admin_.empty()) << server_->process().output();
    // The administrator creates the ordinary user "viewer" before it can log in.
    ASSERT_EQ(as(admin_, "/api/user_save", "user=viewer&pwd=viewer-pass"),
              api_message_bytes("200 OK", "ok"));
    viewer_ = login_session(server_->http_port(), "viewer", "viewer-pass");
    ASSERT_FALSE(viewer_.empty());
  }
  static void TearDownTestSuite() { server_.reset(); }

  // An empty session still sends a tkz cookie, with no value; the refusal cases expect that to be
  // unauthorized.
  static std::string as(const std::string& session, const std::string& path,
                        const std::string& body) {
    return raw_exchange(server_->http_port(),
                        post_request(path, body, "Cookie: tkz=" + session + "\r\n"))
        .response;
  }
  // Each header passed in must end in CRLF; the final CRLF closes the header block, and
  // Connection: close ends the exchange after one reply.
  static std::string get(const std::string& target, const std::string& headers) {
    return raw_exchange(
               server_->http_port(),
               "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n")
        .response;
  }
  // This is the administrator's view, so it includes the hub's own client. The body is decoded
  // from chunked transfer encoding.
  static std::string clients_json() {
    const std::string response = get("/api/clients", "Cookie: tkz=" + admin_ + "\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    return chunked_body(response);
  }
  // The list's object for one client id; empty when it is not connected.
  static std::string client_json(const std::string& id) {
    const std::string body = clients_json();
    // The closing quote after the id keeps "watch-31" from matching "watch-311".
    const auto at = body.find("{\"id\":\"" + id + "\"");
    if (at == std::string::npos) return {};
    // Cutting at the first '}' works because a list entry has no nested object (the list carries
    // no filters); the result runs from '{' to '}' inclusive.
    return body.substr(at, body.find('}', at) - at + 1);
  }
  // Whether a subscriber() has both its filters in place: a client is listed from its CONNECT,
  // before its SUBSCRIBE is in.
  static bool subscribed(const std::string& id) {
    // The trailing comma keeps a count of 2 from matching 20 or more.
    return client_json(id).find("\"subscriptions\":2,") != std::string::npos;
  }
  static std::unique_ptr<ChildProcess> subscriber(const std::string& id,
                                                  std::vector<std::string> extra = {}) {
    // Without extra arguments this is a clean-session client on protocol 3.1.1 with both filters
    // at QoS 0.
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(server_->mqtt_port()),
                                     "-i",
                                     id,
                                     "-t",
                                     "cams/+/state",
                                     "-t",
                                     "rtmp/#"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, server_->dir());
  }

  static std::unique_ptr<RunningServer> server_;
  static std::string admin_;
  static std::string viewer_;
};

std::unique_ptr<RunningServer> ClientEndpointsTest::server_;
std::string ClientEndpointsTest::admin_;
std::string ClientEndpointsTest::viewer_;

TEST_F(ClientEndpointsTest, TheListShowsRealClientsAndAnAdministratorDisconnectsOne) {
  // -c with -k 30 gives a persistent session with a 30 s keep alive. -V mqttv31 gives protocol
  // level 3, with mosquitto_sub's default keep alive of 60.
  auto modern = subscriber("watch-311", {"-k", "30", "-c", "-q", "1"});
  auto old = subscriber("watch-31", {"-V", "mqttv31"});
  // A client is listed from its CONNECT, so the wait is for its subscriptions, not just its
  // presence.
  ASSERT_TRUE(wait_until([] { return subscribed("watch-311") && subscribed("watch-31"); }))
      << clients_json();

  const std::string modern_json = client_json("watch-311");
  EXPECT_TRUE(std::regex_search(modern_json, std::regex(R"("address":"127\.0\.0\.1:\d+")")))
      << modern_json;
  EXPECT_NE(modern_json.find("\"user\":\"\",\"transport\":\"tcp\",\"protocol_level\":4,"
                             "\"keep_alive\":30,\"clean_session\":false,"),
            std::string::npos)
      << modern_json;
  EXPECT_NE(modern_json.find("\"subscriptions\":2,\"queued\":0,"), std::string::npos)
      << modern_json;
  const std::string old_json = client_json("watch-31");
  EXPECT_NE(old_json.find("\"protocol_level\":3,\"keep_alive\":60,\"clean_session\":true,"),
            std::string::npos)
      << old_json;

  const std::string body = clients_json();
  // The broker totals come first in the list body; three clients means the two subscribers plus
  // the hub's publisher.
  EXPECT_TRUE(std::regex_search(
      body, std::regex(R"("broker":\{"running":true,"uptime":[0-9.e+-]+,"clients":3,)")))
      << body.substr(0, 200) << " (the two subscribers and the hub's publisher)";
  // The hub's own connection shows the user "$hub" to an administrator.
  EXPECT_NE(body.find("\"user\":\"$hub\""), std::string::npos);

  // An ordinary user sees the list but may not act.
  EXPECT_EQ(status_line(get("/api/clients", "Cookie: tkz=" + viewer_ + "\r\n")), "HTTP/1.1 200 OK");
  // The ordinary user is refused, and the client is still listed afterwards.
  EXPECT_EQ(as(viewer_, "/api/client_disconnect", "id=watch-311"),
            api_message_bytes("403 Forbidden", "forbidden"));
  EXPECT_FALSE(client_json("watch-311").empty());

  EXPECT_EQ(as(admin_, "/api/client_disconnect", "id=watch-311"),
            api_message_bytes("200 OK", "ok"));
  // The reply comes before the connection is gone, so the test waits for the client to leave the
  // list.
  EXPECT_TRUE(wait_until([] { return client_json("watch-311").empty(); })) << clients_json();
  EXPECT_FALSE(client_json("watch-31").empty()) << "the other client stays";
  // A second disconnect finds no connected client with that id and answers 404.
  EXPECT_EQ(as(admin_, "/api/client_disconnect", "id=watch-311"),
            api_message_bytes("404 Not Found", "no such client"))
      << "gone already";
}

TEST_F(ClientEndpointsTest, RefusalsLeaveEveryConnectionStanding) {
  auto sub = subscriber("stays");
  ASSERT_TRUE(wait_until([] { return !client_json("stays").empty(); }));
  const std::string body = clients_json();
  std::smatch hub;
  // [^}]* keeps the match inside one client object, so group 1 is the id of the object whose user
  // is $hub.
  ASSERT_TRUE(
      std::regex_search(body, hub, std::regex(R"re(\{"id":"([^"]+)"[^}]*"user":"\$hub")re")))
      << body;
  const std::string hub_id = hub[1].str();

  struct Case {
    std::string session;
    std::string form;
    std::string reply;
  };
  // The cases cover each refusal: no session (401), checked before the id is looked at; the hub's
  // own connection (403); an unknown id (404); and an absent, empty, badly percent-encoded or
  // 5,000-character id (400).
  const std::vector<Case> cases = {
      {"", "id=stays", api_message_bytes("401 Unauthorized", "unauthorized")},
      {admin_, "id=" + hub_id,
       api_message_bytes("403 Forbidden",
                         "that is the hub's own publisher connection; it cannot be "
                         "disconnected")},
      {admin_, "id=nobody-here", api_message_bytes("404 Not Found", "no such client")},
      {admin_, "", api_message_bytes("400 Bad Request", "client id missing or malformed")},
      {admin_, "id=", api_message_bytes("400 Bad Request", "client id missing or malformed")},
      {admin_, "id=bad%zz", api_message_bytes("400 Bad Request", "client id missing or malformed")},
      {admin_, "id=" + std::string(5000, 'x'),
       api_message_bytes("400 Bad Request", "client id missing or malformed")},
  };
  for (const Case& c : cases) {
    // substr(0, 40) keeps the failure message short for the 5,000-character id.
    EXPECT_EQ(as(c.session, "/api/client_disconnect", c.form), c.reply) << c.form.substr(0, 40);
  }
  EXPECT_EQ(get("/api/clients", ""), api_message_bytes("401 Unauthorized", "unauthorized"));
  // After all the refusals, both the subscriber and the hub's publisher are still connected.
  EXPECT_FALSE(client_json("stays").empty());
  EXPECT_FALSE(client_json(hub_id).empty());
}

TEST_F(ClientEndpointsTest, OverviewAndMetricsCarryTheBrokerTotals) {
  auto sub = subscriber("counted");
  // Connected is not enough: the event must find its subscriptions in place.
  ASSERT_TRUE(wait_until([] { return subscribed("counted"); })) << clients_json();
  // An RTMP publish notice, posted without a cookie and answered ok, turns into a message the
  // hub's publisher sends to the broker, on to subscribers of rtmp/#.
  ASSERT_EQ(raw_exchange(server_->http_port(),
                         post_request("/api/rtmp/notice",
                                      "app=live&tcurl=rtmp://m:1935/live&addr=192.0.2.9&"
                                      "clientid=4&call=publish&name=totals"))
                .response,
            api_message_bytes("200 OK", "ok"));
  // The event reaches the broker from the hub's publisher and goes on to the subscriber.
  ASSERT_TRUE(wait_until([] {
    const std::string body = clients_json();
    // The pattern needs a nonzero messages_in followed directly by a nonzero messages_out, so one
    // count moving alone does not end the wait.
    return std::regex_search(body, std::regex(R"("messages_in":[1-9]\d*,"messages_out":[1-9])"));
  })) << clients_json();

  const std::string overview = chunked_body(get("/api/overview", "Cookie: tkz=" + admin_ + "\r\n"));
  EXPECT_TRUE(std::regex_search(
      overview, std::regex(R"("broker":\{"running":true,.*"messages_in":[1-9]\d*,)")))
      << overview;

  const std::string metrics =
      chunked_body(get("/metrics", "Authorization: Bearer " + kMetricsToken + "\r\n"));
  // Each pattern is framed by newlines so that it matches a whole line, and one metric name cannot
  // match inside a longer one. At least two clients are connected: the hub's publisher and this
  // subscriber.
  for (const char* line :
       {R"(\nveltrane_mqtt_up 1\n)", R"(\nveltrane_mqtt_clients_connected [2-9]\n)",
        R"(\nveltrane_mqtt_messages_received_total [1-9]\d*\n)",
        R"(\nveltrane_mqtt_messages_sent_total [1-9]\d*\n)",
        R"(\nveltrane_mqtt_received_bytes_total [1-9]\d*\n)",
        R"(\nveltrane_mqtt_sent_bytes_total [1-9]\d*\n)",
        R"(\nveltrane_mqtt_messages_dropped_total \d+\n)",
        R"(\nveltrane_mqtt_queued_messages \d+\n)", R"(\nveltrane_mqtt_retained_messages \d+\n)"}) {
    EXPECT_TRUE(std::regex_search(metrics, std::regex(line))) << line << "\n" << metrics;
  }
}

TEST_F(ClientEndpointsTest, OneClientsDetailListsItsFiltersAndItsOwnMessageCounts) {
  auto sub = subscriber("detailed");
  ASSERT_TRUE(wait_until([] { return subscribed("detailed"); })) << clients_json();
  ASSERT_EQ(raw_exchange(server_->http_port(),
                         post_request("/api/rtmp/notice",
                                      "app=live&tcurl=rtmp://m:1935/live&addr=192.0.2.9&"
                                      "clientid=5&call=publish&name=detail"))
                .response,
            api_message_bytes("200 OK", "ok"));
  // The event went out to this subscriber alone: its own count, not the broker's.
  ASSERT_TRUE(wait_until([] {
    // The id is new to this test and one event was sent, so this subscriber's own counts are
    // exactly 0 in and 1 out.
    return client_json("detailed").find("\"messages_in\":0,\"messages_out\":1,") !=
           std::string::npos;
  })) << client_json("detailed");
  EXPECT_EQ(client_json("detailed").find("\"filters\""), std::string::npos)
      << "the list does not carry the filters";

  // An ordinary user may read one client's detail. The reply holds a single client in clients, no
  // broker totals, and the filters in order.
  const std::string one = get("/api/clients?id=detailed", "Cookie: tkz=" + viewer_ + "\r\n");
  ASSERT_EQ(status_line(one), "HTTP/1.1 200 OK");
  const std::string body = chunked_body(one);
  EXPECT_EQ(body.find("\"broker\""), std::string::npos) << body;
  EXPECT_NE(body.find("{\"clients\":[{\"id\":\"detailed\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"own\":false,\"filters\":[\"cams/+/state\",\"rtmp/#\"]}]}"),
            std::string::npos)
      << body;

  std::smatch hub;
  const std::string list = clients_json();
  ASSERT_TRUE(
      std::regex_search(list, hub, std::regex(R"re(\{"id":"([^"]+)"[^}]*"user":"\$hub")re")));
  struct Case {
    std::string session;
    std::string query;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", "?id=detailed", api_message_bytes("401 Unauthorized", "unauthorized")},
      {admin_, "?id=nobody-here", api_message_bytes("404 Not Found", "no such client")},
      {viewer_, "?id=" + hub[1].str(), api_message_bytes("404 Not Found", "no such client")},
      {admin_, "?id=", api_message_bytes("400 Bad Request", "client id missing or malformed")},
      {admin_, "?id=bad%zz",
       api_message_bytes("400 Bad Request", "client id missing or malformed")},
      {admin_, "?id=" + std::string(5000, 'x'),
       api_message_bytes("400 Bad Request", "client id missing or malformed")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        get("/api/clients" + c.query, c.session.empty() ? "" : "Cookie: tkz=" + c.session + "\r\n"),
        c.reply)
        << c.query.substr(0, 40);
  }
  EXPECT_EQ(status_line(get("/api/clients?id=" + hub[1].str(), "Cookie: tkz=" + admin_ + "\r\n")),
            "HTTP/1.1 200 OK")
      << "administrators see the hub's own";
}

TEST_F(ClientEndpointsTest, TheHubsOwnClientIsHiddenFromOrdinaryUsersAndCannotBeTaken) {
  // Without -i the broker makes the hub's client id: 128 random bits, like any id it makes.
  const std::regex made(R"re(\{"id":"(auto-[0-9a-f]{32})"[^}]*"user":"([^"]*)")re");
  MqttTestClient first(server_->mqtt_port());
  MqttTestClient second(server_->mqtt_port());
  // An empty client id makes the broker choose one. Clients of other tests gave their ids with -i,
  // so only these two and the hub match the pattern.
  ASSERT_EQ(first.connect(""), 0);
  ASSERT_EQ(second.connect(""), 0);
  std::vector<std::string> hub_ids;
  std::vector<std::string> other_ids;
  const std::string admin_view = clients_json();
  for (auto it = std::sregex_iterator(admin_view.begin(), admin_view.end(), made);
       it != std::sregex_iterator(); ++it) {
    ((*it)[2].str() == "$hub" ? hub_ids : other_ids).push_back((*it)[1].str());
  }
  ASSERT_EQ(hub_ids.size(), 1u) << admin_view;
  ASSERT_EQ(other_ids.size(), 2u) << admin_view;
  // Neither id tells the next: they share no more than chance would give.
  EXPECT_NE(other_ids[0].substr(0, 20), other_ids[1].substr(0, 20));

  const std::string viewer_view =
      chunked_body(get("/api/clients", "Cookie: tkz=" + viewer_ + "\r\n"));
  // The ordinary user's list leaves out the hub's id and any "$hub" user, but shows the other made
  // ids.
  EXPECT_EQ(viewer_view.find(hub_ids[0]), std::string::npos) << viewer_view;
  EXPECT_EQ(viewer_view.find("$hub"), std::string::npos) << viewer_view;
  EXPECT_NE(viewer_view.find(other_ids[0]), std::string::npos) << viewer_view;

  MqttTestClient thief(server_->mqtt_port());
  // Connecting with the hub's id is refused with CONNACK "identifier rejected", and the hub's
  // connection stays listed.
  EXPECT_EQ(thief.connect(hub_ids[0]), mqtt::kConnectIdentifierRejected);
  EXPECT_FALSE(client_json(hub_ids[0]).empty()) << "the hub stays connected";
}

}  // namespace
