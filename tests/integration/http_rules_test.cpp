// HTTP details a hostile or careless client meets, against the real executable: unknown transfer
// codings get 501 and a close, HTTP/1.1 without Host gets 400, HEAD on an API path has no body,
// a folder redirect is always a path, static files carry their guard headers, and the session
// cookie counts only in the form the server issues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "tests/support/shared_web_server_suite.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

class HttpRulesTest : public SharedWebServerSuite<HttpRulesTest> {};

TEST_F(HttpRulesTest, UnknownTransferCodingGets501AndTheConnectionCloses) {
  for (const char* coding : {"xchunked", "gzip, chunked", "chunked, gzip", "identity", "gzip"}) {
    const RawExchange exchange = raw_exchange(
        port(),
        std::string("POST /api/rtmp/play HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ") +
            coding + "\r\n\r\n5\r\nname=\r\n0\r\n\r\n",
        5s);
    EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 501 Not Implemented") << coding;
    EXPECT_EQ(exchange.response.find("ok"), std::string::npos) << coding;
    EXPECT_TRUE(exchange.closed_by_server) << coding;
  }
  // Plain chunked still works, in any letter case.
  const RawExchange chunked = raw_exchange(
      port(),
      "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "1\r\na\r\n0\r\n\r\n",
      5s);
  EXPECT_EQ(chunked.response, kVersionReply);
}

TEST_F(HttpRulesTest, Http11WithoutHostGets400AndHttp10StillWorks) {
  const RawExchange without_host =
      raw_exchange(port(), "GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_EQ(status_line(without_host.response), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(without_host.closed_by_server);
  const RawExchange static_without_host =
      raw_exchange(port(), "GET /index.html HTTP/1.1\r\n\r\n", 5s);
  EXPECT_EQ(status_line(static_without_host.response), "HTTP/1.1 400 Bad Request");

  const RawExchange old = raw_exchange(port(), "GET /api/version HTTP/1.0\r\n\r\n", 5s);
  EXPECT_EQ(chunked_body(old.response), "{ \"version\":\"1.0.0\",\"message\": \"ok\" }");
}

TEST_F(HttpRulesTest, HeadOnAnApiPathAnswersTheHeadAlone) {
  const RawExchange head =
      raw_exchange(port(), "HEAD /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
  const std::string expected_head(kVersionReply, std::string(kVersionReply).find("\r\n\r\n") + 4);
  EXPECT_EQ(head.response, expected_head);
  EXPECT_TRUE(head.closed_by_server);
}

TEST_F(HttpRulesTest, FolderRedirectIsAlwaysAPath) {
  // The front end's folder "js" reached with doubled slashes.
  for (const char* target : {"//js", "///js", "//js?x=1"}) {
    const RawExchange exchange = raw_exchange(
        port(),
        std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        5s);
    EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 301 Moved Permanently") << target;
    const std::string location = header_value(exchange.response, "Location");
    EXPECT_TRUE(location.starts_with("/js/")) << target << " -> " << location;
    EXPECT_FALSE(location.starts_with("//")) << target << " -> " << location;
  }
}

TEST_F(HttpRulesTest, StaticRepliesCarryTheirGuardHeaders) {
  for (const char* target : {"/", "/index.html", "/js/app.js", "/missing", "/js"}) {
    const RawExchange exchange = raw_exchange(
        port(),
        std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        5s);
    EXPECT_EQ(header_value(exchange.response, "X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(header_value(exchange.response, "X-Frame-Options"), "DENY") << target;
    const std::string policy = header_value(exchange.response, "Content-Security-Policy");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << target;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << target;
    // The vendored MQTT client starts its timer worker from a blob: URL.
    EXPECT_NE(policy.find("worker-src 'self' blob:"), std::string::npos) << target;
    EXPECT_EQ(header_value(exchange.response, "Referrer-Policy"), "same-origin") << target;
    // Only HTTPS answers carry Strict-Transport-Security.
    EXPECT_EQ(exchange.response.find("Strict-Transport-Security"), std::string::npos) << target;
  }
}

TEST_F(HttpRulesTest, SessionCookieCountsOnlyInTheFormTheServerIssues) {
  const std::string id = login_session(port(), "admin", kTestAdminDigest);
  ASSERT_FALSE(id.empty());
  auto logout_answers_for = [&](const std::string& value) {
    // /api/logout ends the session it finds: a variant that selected the session would end it.
    return raw_exchange(port(), post_request("/api/logout", "", "Cookie: tkz=" + value + "\r\n"))
        .response;
  };
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string variants[] = {"0x" + id, "+" + id, "0" + id, id + "zz", " " + id, id + "g"};
  for (const std::string& variant : variants) logout_answers_for(variant);
  if (upper != id) logout_answers_for(upper);
  // The session survived every variant: the exact id still ends it, once.
  const std::string search =
      "GET /api/user_search HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tkz=" + id +
      "\r\nConnection: close\r\n\r\n";
  EXPECT_NE(status_line(raw_exchange(port(), search).response), "HTTP/1.1 401 Unauthorized");
  logout_answers_for(id);
  EXPECT_EQ(status_line(raw_exchange(port(), search).response), "HTTP/1.1 401 Unauthorized");
}

}  // namespace
