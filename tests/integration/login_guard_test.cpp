// The guards in front of logins and state changes, against the real executable, with clients on
// several loopback addresses acting as several hosts: guessing is throttled per address and, for
// a name guessed at from many addresses, by holding each guessing address back at once (429
// with Retry-After), logged once per address, while the owner still signs in; a flood of password
// work gets 503 with Retry-After and leaves the administrator's login working; cross-site requests
// are refused; stream-event callers can be limited by address and token; the MQTT password can stay
// out of the process list.
// ctest labels: threads
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/mqtt_test_client.h"
#include "tests/support/shared_web_server_suite.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kWrong = api_message_bytes("400 Bad Request", "user login failed.");

std::string login_request(const std::string& user, const std::string& pwd,
                          const std::string& headers = "") {
  return post_request("/api/login", "user=" + user + "&pwd=" + pwd, headers);
}

class LoginGuardTest : public SharedWebServerSuite<LoginGuardTest> {
 protected:
  static std::string from(const char* source, const std::string& request) {
    return raw_exchange_from(source, port(), request).response;
  }
  // The administrator's session id; the login may wait behind a queue of password checks, which
  // on a loaded machine takes a while.
  static std::string admin_session() {
    const std::string reply =
        raw_exchange(port(), login_request("admin", kTestAdminDigest), 120s).response;
    const std::string marker = "\r\nSet-Cookie: tkz=";
    const auto at = reply.find(marker);
    EXPECT_NE(at, std::string::npos) << reply;
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return reply.substr(start, reply.find(';', start) - start);
  }
};

TEST_F(LoginGuardTest, GuessingIsThrottledPerAddressAndNameAndASuccessResetsIt) {
  const std::string session = admin_session();
  ASSERT_EQ(raw_exchange(port(), post_request("/api/user_save", "user=victim&pwd=right",
                                              "Cookie: tkz=" + session + "\r\n"))
                .response,
            api_message_bytes("200 OK", "ok"));
  // Ten free guesses from 127.0.0.5.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(from("127.0.0.5", login_request("victim", "guess" + std::to_string(i))), kWrong) << i;
  }
  // Then each guess must wait, twice as long as the one before: guess on whenever allowed until
  // the wait is at least 8 s, which leaves the checks below ample time inside it.
  std::string throttled;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string reply = from("127.0.0.5", login_request("victim", "guess"));
    if (reply == kWrong) continue;
    ASSERT_EQ(status_line(reply), "HTTP/1.1 429 Too Many Requests") << reply;
    EXPECT_EQ(chunked_body(reply), "{ \"message\": \"too many failed logins\" }");
    const int seconds = std::stoi(header_value(reply, "Retry-After"));
    ASSERT_GE(seconds, 1);
    ASSERT_LE(seconds, 60);
    if (seconds >= 8) {
      throttled = reply;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  ASSERT_FALSE(throttled.empty());
  // The right password waits too (it is not even checked) from this address...
  EXPECT_EQ(status_line(from("127.0.0.5", login_request("victim", "right"))),
            "HTTP/1.1 429 Too Many Requests");
  // ...but the name does not lock its owner out: from an address that is not throttled the right
  // password gets in, and a wrong one is answered and holds that address back at once.
  EXPECT_EQ(status_line(from("127.0.0.6", login_request("victim", "right"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(from("127.0.0.9", login_request("victim", "wrong")), kWrong);
  const std::string held = from("127.0.0.9", login_request("someone", "x"));
  ASSERT_EQ(status_line(held), "HTTP/1.1 429 Too Many Requests") << held;
  EXPECT_GE(std::stoi(header_value(held, "Retry-After")), 30);  // the longest wait, 60 s, begun
  EXPECT_EQ(from("127.0.0.10", login_request("someone", "x")), kWrong);
  EXPECT_FALSE(admin_session().empty());

  // Once the wait is over the right password works and clears the count: ten guesses are free
  // again.
  EXPECT_TRUE(wait_until(
      [&] {
        return status_line(from("127.0.0.5", login_request("victim", "right"))) ==
               "HTTP/1.1 200 OK";
      },
      90s));
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(from("127.0.0.5", login_request("victim", "again" + std::to_string(i))), kWrong) << i;
  }
  // The throttled address was reported once.
  const std::string output = server_->process().output();
  const std::string line = "Failed logins from 127.0.0.5: further attempts are slowed down";
  const auto first = output.find(line);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
}

TEST_F(LoginGuardTest, GuessingAtTheAdministratorFromRotatingAddressesDoesNotLockItOut) {
  // Fifteen addresses take turns failing "admin"; after every round the owner signs in from an
  // address of its own. Past the name's ten free failures each guessing address is held back a
  // minute at its first failure, and the owner is never held back.
  int held_back = 0;
  for (int round = 0; round < 3; ++round) {
    for (int host = 1; host <= 15; ++host) {
      const std::string source = "127.0.1." + std::to_string(host);
      const std::string reply = from(source.c_str(), login_request("admin", "guess"));
      if (reply == kWrong) continue;
      EXPECT_EQ(status_line(reply), "HTTP/1.1 429 Too Many Requests") << reply;
      ++held_back;
    }
    const std::string owner =
        raw_exchange_from("127.0.1.200", port(), login_request("admin", kTestAdminDigest), 120s)
            .response;
    EXPECT_EQ(status_line(owner), "HTTP/1.1 200 OK") << round;
  }
  EXPECT_GE(held_back, 5);
  const std::string output = server_->process().output();
  EXPECT_NE(output.find("Failed logins from 127.0.1."), std::string::npos) << output;
}

TEST_F(LoginGuardTest, AFloodOfPasswordWorkGets503AndTheAdministratorStillLogsIn) {
  // 200 wrong logins at once from one host: most are turned away with 503 at once, never with
  // the wrong-password reply; the administrator's login from elsewhere goes through meanwhile.
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<TcpClient>(port(), "127.0.0.7"));
    ASSERT_TRUE(flood.back()->connected());
  }
  for (std::size_t i = 0; i < flood.size(); ++i) {
    flood[i]->send_all(login_request("nobody" + std::to_string(i), "x"));
  }
  const std::string admin = admin_session();
  EXPECT_FALSE(admin.empty());
  int busy = 0;
  int wrong = 0;
  for (auto& client : flood) {
    bool closed = false;
    const std::string reply = client->receive_until_close(120s, &closed);
    if (status_line(reply) == "HTTP/1.1 503 Service Unavailable") {
      ++busy;
      EXPECT_EQ(header_value(reply, "Retry-After"), "2");
      EXPECT_EQ(chunked_body(reply), "{ \"message\": \"server busy\" }");
    } else {
      EXPECT_TRUE(reply == kWrong || status_line(reply) == "HTTP/1.1 429 Too Many Requests")
          << reply;
      wrong += reply == kWrong ? 1 : 0;
    }
  }
  // One host holds at most 16 places at a time; with 200 asking at once most are turned away
  // (how many exactly depends on how fast the checks finish, so only "some" is asserted).
  EXPECT_GT(busy, 0);
  EXPECT_LT(wrong, 200);

  // One ordinary user's flood of password changes: the same share, and the same 503.
  ASSERT_EQ(raw_exchange(port(),
                         post_request("/api/user_save", "user=flooder&pwd=pw",
                                      "Cookie: tkz=" + admin + "\r\n"),
                         120s)
                .response,
            api_message_bytes("200 OK", "ok"));
  const std::string flooder = [] {
    const std::string reply = raw_exchange(port(), login_request("flooder", "pw"), 120s).response;
    const auto at = reply.find("tkz=");
    return at == std::string::npos ? std::string()
                                   : reply.substr(at + 4, reply.find(';', at) - at - 4);
  }();
  ASSERT_FALSE(flooder.empty());
  std::vector<std::unique_ptr<TcpClient>> saves;
  for (int i = 0; i < 100; ++i) {
    saves.push_back(std::make_unique<TcpClient>(port(), "127.0.0.8"));
    ASSERT_TRUE(saves.back()->connected());
  }
  for (auto& client : saves) {
    client->send_all(post_request("/api/user_save", "user=flooder&pwd=pw&oldpwd=pw",
                                  "Cookie: tkz=" + flooder + "\r\n"));
  }
  EXPECT_FALSE(admin_session().empty());
  int refused = 0;
  for (auto& client : saves) {
    bool closed = false;
    const std::string reply = client->receive_until_close(120s, &closed);
    const bool busy_reply = status_line(reply) == "HTTP/1.1 503 Service Unavailable";
    refused += busy_reply ? 1 : 0;
    // A change that waited while another one went through finds the password changed.
    EXPECT_TRUE(busy_reply || reply == api_message_bytes("200 OK", "ok") ||
                reply == api_message_bytes("400 Bad Request", "current password wrong"))
        << reply;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(LoginGuardTest, CrossSiteRequestsAreRefusedAndPlainClientsStillWork) {
  const std::string session = admin_session();
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  const std::string other = "http://127.0.0.1:" + std::to_string(port() + 1);
  const std::string refused = api_message_bytes("403 Forbidden", "cross-origin request refused");
  const std::string cookie = "Cookie: tkz=" + session + "\r\n";
  auto save = [&](const std::string& name, const std::string& headers) {
    return raw_exchange(port(),
                        post_request("/api/user_save", "user=" + name + "&pwd=x", cookie + headers))
        .response;
  };
  // post_request sends "Host: 127.0.0.1", so the server's own origin here is http://127.0.0.1.
  EXPECT_EQ(save("eve1", "Origin: " + other + "\r\n"), refused);
  EXPECT_EQ(save("eve2", "Origin: null\r\n"), refused);
  EXPECT_EQ(save("eve3", "Referer: " + other + "/page.html\r\n"), refused);
  EXPECT_EQ(save("eve4", "Origin: " + own + "\r\n"), refused);  // Host names no port
  EXPECT_EQ(raw_exchange(port(), post_request("/api/user_delete", "user=victim",
                                              cookie + "Origin: " + other + "\r\n"))
                .response,
            refused);
  EXPECT_EQ(
      raw_exchange(port(), login_request("admin", kTestAdminDigest, "Origin: " + other + "\r\n"))
          .response,
      refused);
  EXPECT_EQ(
      raw_exchange(port(), post_request("/api/rtmp/play", "name=x", "Origin: " + other + "\r\n"))
          .response,
      refused);
  EXPECT_EQ(save("friend1", "Origin: http://127.0.0.1\r\n"), api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(save("friend2", "Referer: http://127.0.0.1/index.html\r\n"),
            api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(save("friend3", ""), api_message_bytes("200 OK", "ok"));
  for (const char* name : {"eve1", "eve2", "eve3", "eve4"}) {
    EXPECT_EQ(login_session(port(), name, "x"), "") << name;
  }
  EXPECT_NE(login_session(port(), "friend1", "x"), "");
}

TEST_F(LoginGuardTest, StreamEventNamesWithControlCharactersAreRefused) {
  for (const char* name : {"a%01b", "a%0Db", "a%0A", "a%7F", "a%C2%85"}) {
    EXPECT_EQ(
        raw_exchange(port(), post_request("/api/rtmp/stop", std::string("name=") + name)).response,
        api_message_bytes("400 Bad Request", "[name] not allow empty"))
        << name;
  }
  EXPECT_NE(server_->process().output().find("Stream events are accepted from any caller"),
            std::string::npos);
}

TEST(StreamEventGuardTest, AllowListAndTokenGuardTheEventEndpoints) {
  RunningServer::Options options;
  options.ready_line = kWebServerStartedLine;
  options.extra_env = {"VELTRANE_STREAM_EVENTS_ALLOW=127.0.0.2/32, 10.0.0.0/8",
                       "VELTRANE_STREAM_EVENTS_TOKEN=s3cret"};
  RunningServer server(options);
  const int port = server.http_port();
  const std::string ok = api_message_bytes("200 OK", "ok");
  const std::string refused = api_message_bytes("403 Forbidden", "caller not allowed");
  const std::string body = "name=cam";
  EXPECT_EQ(raw_exchange_from("127.0.0.1", port, post_request("/api/rtmp/stop?token=s3cret", body))
                .response,
            refused);
  EXPECT_EQ(raw_exchange_from("127.0.0.2", port, post_request("/api/rtmp/stop", body)).response,
            refused);
  EXPECT_EQ(raw_exchange_from("127.0.0.2", port, post_request("/api/rtmp/stop?token=s3cres", body))
                .response,
            refused);
  EXPECT_EQ(raw_exchange_from("127.0.0.2", port, post_request("/api/rtmp/stop?token=s3cret", body))
                .response,
            ok);
  EXPECT_EQ(
      raw_exchange_from("127.0.0.2", port, post_request("/api/rtmp/stop?x=1&token=s3cret", body))
          .response,
      ok);
  // The version and the front end are not stream events.
  EXPECT_EQ(raw_exchange(port, "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n").response,
            kVersionReply);
  EXPECT_EQ(server.process().output().find("Stream events are accepted from any caller"),
            std::string::npos);
}

TEST(StreamEventGuardTest, AMalformedAllowListOrAdmissionWithoutAGuardStopsStartUp) {
  const struct {
    std::vector<std::string> env;
    const char* line;
  } cases[] = {
      {{"VELTRANE_STREAM_EVENTS_ALLOW=10.0.0.0/33"},
       "stream_events_allow must list address blocks"},
      // Without a guard anyone could post the callbacks that open and free a stream name.
      {{"VELTRANE_STREAM_ADMISSION=on"},
       "stream_admission = on needs stream_events_token or stream_events_allow (the media "
       "servers' callbacks must be told from forged ones); start-up stopped."},
  };
  for (const auto& c : cases) {
    RunningServer::Options options;
    options.wait_ready = false;
    options.extra_env = c.env;
    RunningServer server(options);
    EXPECT_TRUE(server.process().wait_for_output(c.line)) << server.process().output();
    EXPECT_EQ(server.process().output().find(kWebServerStartedLine), std::string::npos);
  }
}

// The broker's credentials from the environment or a file: the process list shows neither.
TEST(MqttPasswordTest, ThePasswordCanStayOutOfTheCommandLine) {
  TempDir secrets;
  const auto file = secrets.path() / "mqtt-password";
  std::ofstream(file) << "from-a-file\n";
  const struct {
    std::vector<std::string> env;
    std::string password;
  } cases[] = {
      {{"VELTRANE_MQTT_USER=hub", "VELTRANE_MQTT_PASSWORD=from-the-environment"},
       "from-the-environment"},
      {{"VELTRANE_MQTT_USER=hub", "VELTRANE_MQTT_PASSWORD_FILE=" + file.string()}, "from-a-file"},
  };
  for (const auto& c : cases) {
    RunningServer::Options options;
    options.extra_env = c.env;
    RunningServer server(options);
    ASSERT_TRUE(server.process().wait_for_output("MQTT broker started on"));
    EXPECT_EQ(server.process().output().find("MQTT clients are not authenticated"),
              std::string::npos);
    std::ifstream cmdline("/proc/" + std::to_string(server.process().pid()) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_EQ(args.find(c.password), std::string::npos);
    // The broker admits that login only.
    MqttTestClient anonymous(server.mqtt_port());
    EXPECT_NE(anonymous.connect("anon"), 0) << c.password;
    mqtt::Connect good = mqtt::client_connect("probe");
    good.user_name = "hub";
    good.password = c.password;
    MqttTestClient member(server.mqtt_port());
    EXPECT_EQ(member.connect(good), 0) << c.password;
  }
}

}  // namespace
