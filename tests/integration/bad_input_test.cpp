// Bad input over the wire, against the real executable: malformed requests get 400, heads over
// 8 KiB get 431, bodies over 64 KiB get 413 before they are sent, stalled clients are dropped
// after 30 s; none of it reaches an API handler, and other clients go on being served.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/shared_web_server_suite.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

class BadInputTest : public SharedWebServerSuite<BadInputTest> {
 protected:
  // Another client is served while (or after) something bad happened.
  static void expect_others_served() {
    const RawExchange exchange =
        raw_exchange(port(), "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
    EXPECT_EQ(exchange.response, kVersionReply);
  }
};

TEST_F(BadInputTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      " /api/version HTTP/1.1\r\n\r\n",
      "GET /api/version\r\n\r\n",
      "GET /api/version HTTP/x.y\r\n\r\n",
      "GET /api/version HTTP/1.1 extra\r\n\r\n",
      "GET /api/ver sion HTTP/1.1\r\n\r\n",
      "GET /api/version HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /api/version HTTP/1.1\r\n: empty name\r\n\r\n",
      "GET /api/version HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "POST /api/version HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /api/version HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /api/version HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /api/version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* request : requests) {
    const RawExchange exchange = raw_exchange(port(), request, 5s);
    EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 400 Bad Request") << request;
    EXPECT_EQ(exchange.response.find("version"), std::string::npos) << request;
    EXPECT_TRUE(exchange.closed_by_server) << request;
  }
  expect_others_served();
}

TEST_F(BadInputTest, HeadOver8KiBGets431) {
  const std::string filler(9000, 'a');
  for (const char* target : {"/api/version", "/index.html"}) {
    const RawExchange exchange =
        raw_exchange(port(),
                     std::string("GET ") + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + filler + "\r\n\r\n",
                     5s);
    EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 431 Request Header Fields Too Large")
        << target;
    EXPECT_TRUE(exchange.closed_by_server) << target;
  }
  // A request line alone over the limit too.
  const RawExchange long_target =
      raw_exchange(port(), "GET /" + filler + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
  EXPECT_EQ(status_line(long_target.response), "HTTP/1.1 431 Request Header Fields Too Large");
  expect_others_served();
}

TEST_F(BadInputTest, BodyOver64KiBGets413WithoutBeingRead) {
  // Only the head is sent: the answer must come without waiting for the announced body.
  const RawExchange announced = raw_exchange(
      port(), "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65537\r\n\r\n", 5s);
  EXPECT_EQ(status_line(announced.response), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(announced.closed_by_server);

  const RawExchange huge = raw_exchange(
      port(),
      "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000000\r\n\r\n", 5s);
  EXPECT_EQ(status_line(huge.response), "HTTP/1.1 413 Payload Too Large");

  // A chunked body is cut off once it passes the limit.
  const std::string chunk(0x8000, 'b');
  const RawExchange chunked = raw_exchange(
      port(),
      "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "8000\r\n" +
          chunk + "\r\n8000\r\n" + chunk + "\r\n8000\r\n" + chunk + "\r\n0\r\n\r\n",
      5s);
  EXPECT_EQ(status_line(chunked.response), "HTTP/1.1 413 Payload Too Large");

  // Exactly 64 KiB is still a request.
  const std::string body(64 * 1024, 'c');
  const RawExchange at_limit = raw_exchange(
      port(),
      "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n" + body, 5s);
  EXPECT_EQ(at_limit.response, kVersionReply);
  expect_others_served();
}

TEST_F(BadInputTest, StalledClientsAreDroppedAfter30SecondsWhileOthersAreServed) {
  TcpClient half_head(port());
  TcpClient half_body(port());
  TcpClient silent(port());
  ASSERT_TRUE(half_head.connected() && half_body.connected() && silent.connected());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(half_head.send_all("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(half_body.send_all(
      "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nuser="));

  // Meanwhile everyone else is answered.
  for (int i = 0; i < 5; ++i) expect_others_served();

  for (TcpClient* client : {&half_head, &half_body, &silent}) {
    bool closed = false;
    const std::string got = client->receive_until_close(45s, &closed);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("version"), std::string::npos);
    EXPECT_GE(waited, 25s);
  }
  expect_others_served();
}

}  // namespace
