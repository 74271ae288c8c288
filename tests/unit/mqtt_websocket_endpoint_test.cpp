// The door to MQTT over WebSocket: which upgrade requests go to the broker, with which login, and
// which are refused with which status, decided from the headers alone (no sockets) by the /mqtt
// row's policy (RouteGuard) and the endpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "access/login_session_table.h"
#include "api/mqtt_websocket_endpoint.h"
#include "access/route_guard.h"
#include "api/route_table.h"

using namespace veltrane;

namespace {

// Receives each connection the endpoint hands over and keeps only its login user, so a test can
// count how many upgrades reached the broker and check which login each one carried.
class RecordingSink final : public WebSocketSink {
 public:
  void take(WebSocketHandover handover) override { taken.push_back(handover.login_user); }
  std::vector<std::string> taken;  // the login user of each connection handed over
};

class MqttWebSocketEndpointTest : public ::testing::Test {
 protected:
  // Every test starts with the sink attached, so an upgrade that qualifies is handed over;
  // WithoutABrokerEveryUpgradeIsRefused detaches it again.
  MqttWebSocketEndpointTest() { endpoint_.set_sink(&sink_); }

  // Runs one upgrade; returns the reply's status line, or "taken" when the broker got it.
  std::string run(const std::vector<std::pair<std::string, std::string>>& headers) {
    // The method and target are always GET /mqtt, so only the headers vary and find_route("/mqtt")
    // supplies the row whose policy is checked below.
    HttpRequest request;
    request.method = "GET";
    request.uri = "/mqtt";
    request.headers = headers;
    std::optional<std::string> reply;
    bool took = false;
    // The callback only stores the reply bytes, and io_ is never run, so the checks below see
    // whatever admit or upgrade had written by the time they returned.
    ApiReply answer(io_.get_executor(), [&reply](std::string bytes) { reply = std::move(bytes); });
    CallerLogin caller;
    // The route guard decides first; on refusal upgrade is never called. On admission it fills
    // caller, whose session goes to upgrade as the login to hand over.
    if (!guard_.admit(find_route("/mqtt")->policy, request, answer, caller)) {
      // The status line is the text before the first CRLF, e.g. "HTTP/1.1 403 Forbidden\r\n..."
      // yields "HTTP/1.1 403 Forbidden".
      return reply ? reply->substr(0, reply->find("\r\n")) : "no reply";
    }
    // The endpoint either calls the take-over function, which hands a connection to the sink, or
    // answers through answer; took records which of the two happened.
    endpoint_.upgrade(
        request,
        [this, &took](RequestHandler::DeliverConnection deliver) {
          took = true;
          // A real descriptor, as the web server would release one.
          boost::asio::ip::tcp::socket socket(io_);
          socket.open(boost::asio::ip::tcp::v4());
          WebSocketHandover handover;
          // release() gives up the socket's ownership of the descriptor, so the socket's
          // destructor at the end of the lambda does not close what the handover now owns.
          handover.own(socket.release(), boost::asio::ip::tcp::v4());
          deliver(std::move(handover));
        },
        std::move(answer), caller.session);
    // A handover counts as "taken" even if a reply was also written.
    if (took) return "taken";
    if (!reply) return "no reply";
    return reply->substr(0, reply->find("\r\n"));
  }

  // Creates a login session for user and forms its cookie as "tkz=" plus the session id in
  // lower-case hex, e.g. id 255 gives "tkz=ff"; 64 bytes hold the prefix and all 16 hex digits of
  // a 64-bit id.
  std::string cookie_of(const std::string& user) {
    char text[64];
    std::snprintf(text, sizeof text, "tkz=%llx",
                  static_cast<unsigned long long>(sessions_.create(user).id));
    return text;
  }

  boost::asio::io_context io_;
  LoginSessionTable sessions_;
  RecordingSink sink_;
  MqttWebSocketEndpoint endpoint_;
  // The guard gets only the session table; its other three collaborators are null in these tests.
  RouteGuard guard_{sessions_, nullptr, nullptr, nullptr};
};

// The cases require the header to be read as a comma-separated list whose entries, trimmed of
// spaces, must equal "mqtt" exactly and case-sensitively; a prefix, suffix or version does not
// count.
TEST(MqttSubprotocol, OnlyTheExactTokenMqttCounts) {
  const struct {
    const char* value;
    bool offered;
  } cases[] = {{"mqtt", true},    {"chat, mqtt", true}, {" mqtt ,x", true}, {"mqtt,mqttv3.1", true},
               {"MQTT", false},   {"mqttv3.1", false},  {"mqtt3", false},   {"", false},
               {"x-mqtt", false}, {"chat", false}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.headers.emplace_back("Sec-WebSocket-Protocol", c.value);
    EXPECT_EQ(offers_mqtt_subprotocol(request), c.offered) << c.value;
  }
  // A request with no Sec-WebSocket-Protocol header at all offers nothing.
  EXPECT_FALSE(offers_mqtt_subprotocol(HttpRequest{}));
}

// The cases require a missing subprotocol to give 400 even with a valid cookie; a valid cookie to
// log in only when Origin is absent or matches Host; a foreign Origin with a valid cookie to give
// 403; and a foreign or unknown-cookie request to be handed over with an empty login.
TEST_F(MqttWebSocketEndpointTest, DecidesFromSubprotocolCookieAndOrigin) {
  const std::string cookie = cookie_of("carol");
  const std::pair<std::string, std::string> mqtt{"Sec-WebSocket-Protocol", "mqtt"};
  const std::pair<std::string, std::string> host{"Host", "hub:10000"};
  const std::pair<std::string, std::string> own{"Origin", "http://hub:10000"};
  const std::pair<std::string, std::string> foreign{"Origin", "http://evil.example"};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
    std::string login;  // of the connection handed over
  } cases[] = {
      {"no subprotocol", {host, own, {"Cookie", cookie}}, "HTTP/1.1 400 Bad Request", ""},
      {"cookie from this site", {host, own, mqtt, {"Cookie", cookie}}, "taken", "carol"},
      {"cookie without Origin (not a browser)", {host, mqtt, {"Cookie", cookie}}, "taken", "carol"},
      {"cookie from another site",
       {host, foreign, mqtt, {"Cookie", cookie}},
       "HTTP/1.1 403 Forbidden",
       ""},
      {"another site without cookie", {host, foreign, mqtt}, "taken", ""},
      {"unknown cookie", {host, foreign, mqtt, {"Cookie", "tkz=1234"}}, "taken", ""},
      {"no cookie", {host, mqtt}, "taken", ""},
  };
  for (const auto& c : cases) {
    // Cleared per case so the size checked below counts only this case's handover.
    sink_.taken.clear();
    EXPECT_EQ(run(c.headers), c.expected) << c.name;
    if (c.expected == "taken") {
      ASSERT_EQ(sink_.taken.size(), 1u) << c.name;
      EXPECT_EQ(sink_.taken[0], c.login) << c.name;
    } else {
      EXPECT_TRUE(sink_.taken.empty()) << c.name;
    }
  }
}

TEST_F(MqttWebSocketEndpointTest, ASessionThatMustChangeItsPasswordAdmitsNothing) {
  // Setting password_change_required on a valid session must make the endpoint ignore that
  // session's login while still handing the connection over.
  LoginSession& session = sessions_.create("admin");
  session.password_change_required = true;
  char cookie[64];
  std::snprintf(cookie, sizeof cookie, "tkz=%llx", static_cast<unsigned long long>(session.id));
  sink_.taken.clear();
  EXPECT_EQ(run({{"Host", "h"}, {"Sec-WebSocket-Protocol", "mqtt"}, {"Cookie", cookie}}), "taken");
  ASSERT_EQ(sink_.taken.size(), 1u);
  EXPECT_EQ(sink_.taken[0], "");  // an ordinary client: it must log in with CONNECT
}

TEST_F(MqttWebSocketEndpointTest, WithoutABrokerEveryUpgradeIsRefused) {
  // With no sink the endpoint answers 400 to a request that would otherwise be handed over.
  endpoint_.set_sink(nullptr);
  EXPECT_EQ(run({{"Host", "h"}, {"Sec-WebSocket-Protocol", "mqtt"}}), "HTTP/1.1 400 Bad Request");
}

}  // namespace
