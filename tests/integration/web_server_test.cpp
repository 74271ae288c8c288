// The web server over the wire, against the real executable: the version reply byte for byte
// and the close after every API reply, and the static file server (index, MIME types, 404, no
// listing, conditional requests, HEAD, keep-alive, traversal attempts).
// ctest labels: threads
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Content of a file beside www/. Any response containing it means a file outside www/ was served.
const std::string kSecret = "SECRET-OUTSIDE-WWW";

// Creates missing parent folders, and writes in binary so the bytes land as given.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each extra header must end in CRLF; the final CRLF ends the head. With no Connection header the
// server may keep the connection open.
std::string get_request(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// One server for the whole suite. ready_line makes startup wait for the web server's started line.
// The www/ files are written after start and before any case runs.
class WebServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.ready_line = kWebServerStartedLine;
    server_ = std::make_unique<RunningServer>(options);
    const fs::path www = server_->dir() / "www";
    write_file(www / "index.html", "<!doctype html><p>front end</p>");
    write_file(www / "app.js", "console.log(1);");
    write_file(www / "mod.mjs", "export {};");
    write_file(www / "site.css", "p{}");
    write_file(www / "data.json", "{}");
    write_file(www / "logo.svg", "<svg/>");
    write_file(www / "logo.png", "\x89PNG");
    write_file(www / "favicon.ico", "ico");
    write_file(www / "font.woff2", "wOF2");
    write_file(www / "docs" / "index.html", "<p>docs</p>");
    write_file(www / "files" / "listed-name.txt", "x");  // a folder without index.html
    write_file(server_->dir() / "secret.txt", kSecret);
    // A symbolic link inside www/ pointing at the secret outside it. The traversal case expects it
    // to stay unserved.
    fs::create_symlink(server_->dir() / "secret.txt", www / "link.txt");
  }
  static void TearDownTestSuite() {
    // Stopping must end with exit code 0.
    EXPECT_EQ(server_->stop(), 0);
    server_.reset();
  }

  static int port() { return server_->http_port(); }

  static std::unique_ptr<RunningServer> server_;
};

std::unique_ptr<RunningServer> WebServerTest::server_;

// The same version reply, byte for byte, for any method, any query string, a form body, HTTP/1.0,
// and even a request for keep-alive. The server always closes afterwards.
TEST_F(WebServerTest, VersionReplyByteForByteAndTheServerCloses) {
  const std::string form = "a=1&b=2";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET", get_request("/api/version")},
      {"GET with a query string", get_request("/api/version?x=1&y=2")},
      {"GET asking for keep-alive", get_request("/api/version", "Connection: keep-alive\r\n")},
      {"POST with a form body", post_request("/api/version", form)},
      {"POST with a query string", post_request("/api/version?x=1", form)},
      {"POST without Connection: close",
       "POST /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\n" + form},
      {"HTTP/1.0 as a media server posts its callbacks",
       "POST /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nConnection: Close\r\nContent-Length: 7\r\n\r\n" +
           form},
      {"any method", "DELETE /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The client keeps its side open: only the server's close ends the exchange in time.
    const RawExchange exchange = raw_exchange(port(), c.request, 5s);
    EXPECT_EQ(exchange.response, kVersionReply) << c.name;
    EXPECT_TRUE(exchange.closed_by_server) << c.name;
  }
}

// A second pipelined request after an API call gets no answer: the whole response equals the
// version reply alone.
TEST_F(WebServerTest, NothingIsAnsweredAfterAnApiReplyOnTheSameConnection) {
  const RawExchange exchange =
      raw_exchange(port(), get_request("/api/version") + get_request("/index.html"), 5s);
  EXPECT_EQ(exchange.response, kVersionReply);
  EXPECT_TRUE(exchange.closed_by_server);
}

// API paths match exactly: case-sensitive, with no trailing slash, extra segment or
// percent-decoding. Near misses fall through to the static files and get 404.
TEST_F(WebServerTest, UnknownApiPathsAndNearMissesGoToTheStaticServer) {
  for (const char* target :
       {"/api/unknown", "/api/version/", "/API/version", "/api/versio%6e", "/api/version/extra"}) {
    const RawExchange exchange =
        raw_exchange(port(), get_request(target, "Connection: close\r\n"), 5s);
    EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 404 Not Found") << target;
  }
}

TEST_F(WebServerTest, RootServesIndexHtml) {
  const RawExchange exchange = raw_exchange(port(), get_request("/", "Connection: close\r\n"), 5s);
  EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_value(exchange.response, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_of(exchange.response), "<!doctype html><p>front end</p>");
  EXPECT_TRUE(exchange.closed_by_server);

  // A folder path serves that folder's own index.html.
  const RawExchange docs = raw_exchange(port(), get_request("/docs/", "Connection: close\r\n"), 5s);
  EXPECT_EQ(body_of(docs.response), "<p>docs</p>");
}

TEST_F(WebServerTest, MimeTypesByExtension) {
  const struct {
    const char* target;
    const char* type;
  } cases[] = {{"/index.html", "text/html; charset=utf-8"},
               {"/app.js", "text/javascript; charset=utf-8"},
               {"/mod.mjs", "text/javascript; charset=utf-8"},
               {"/site.css", "text/css; charset=utf-8"},
               {"/data.json", "application/json"},
               {"/logo.svg", "image/svg+xml"},
               {"/logo.png", "image/png"},
               {"/favicon.ico", "image/x-icon"},
               {"/font.woff2", "font/woff2"}};
  for (const auto& c : cases) {
    const RawExchange exchange =
        raw_exchange(port(), get_request(c.target, "Connection: close\r\n"), 5s);
    EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 200 OK") << c.target;
    EXPECT_EQ(header_value(exchange.response, "Content-Type"), c.type) << c.target;
  }
}

// A folder with no index.html answers 404, and no file name inside it appears in the reply.
TEST_F(WebServerTest, MissingFileIs404AndAFolderIsNeverListed) {
  const RawExchange missing =
      raw_exchange(port(), get_request("/missing.html", "Connection: close\r\n"), 5s);
  EXPECT_EQ(status_line(missing.response), "HTTP/1.1 404 Not Found");

  const RawExchange folder =
      raw_exchange(port(), get_request("/files/", "Connection: close\r\n"), 5s);
  EXPECT_EQ(status_line(folder.response), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(folder.response.find("listed-name"), std::string::npos);
}

TEST_F(WebServerTest, ConditionalRequestsAnswer304) {
  const RawExchange first =
      raw_exchange(port(), get_request("/app.js", "Connection: close\r\n"), 5s);
  // The validators come from a plain first response and are then echoed back in conditional
  // requests.
  const std::string etag = header_value(first.response, "ETag");
  const std::string last_modified = header_value(first.response, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(last_modified.empty());

  const struct {
    std::string header;
    const char* status;
  } cases[] = {
      {"If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"If-None-Match: \"other\", " + etag + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"If-Modified-Since: " + last_modified + "\r\n", "HTTP/1.1 304 Not Modified"},
      {"If-None-Match: \"other\"\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const RawExchange exchange =
        raw_exchange(port(), get_request("/app.js", c.header + "Connection: close\r\n"), 5s);
    EXPECT_EQ(status_line(exchange.response), c.status) << c.header;
    // A 304 answer must carry no body.
    if (std::string(c.status).find("304") != std::string::npos) {
      EXPECT_EQ(body_of(exchange.response), "") << c.header;
    }
  }
}

// Content-Length is 15, the length of "console.log(1);", even though no body is sent.
TEST_F(WebServerTest, HeadSendsTheHeadOnly) {
  const RawExchange exchange = raw_exchange(
      port(), "HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_EQ(status_line(exchange.response), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_value(exchange.response, "Content-Length"), "15");
  EXPECT_EQ(body_of(exchange.response), "");
  EXPECT_TRUE(exchange.closed_by_server);
}

// No Connection: close is sent, so each reply is read until it ends with the file's content. Two
// rounds prove the same connection is reused.
TEST_F(WebServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TcpClient client(port());
  ASSERT_TRUE(client.connected());
  const std::string app_js_reply_end = "\r\n\r\nconsole.log(1);";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send_all(get_request("/app.js")));
    std::string response;
    ASSERT_TRUE(wait_until(
        [&] {
          response += client.receive(100ms);
          return response.ends_with(app_js_reply_end);
        },
        5s))
        << response;
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  }
  // Two pipelined requests in one write are answered in order on the same connection.
  ASSERT_TRUE(client.send_all(get_request("/site.css") + get_request("/data.json")));
  std::string both;
  EXPECT_TRUE(wait_until(
      [&] {
        both += client.receive(100ms);
        return both.ends_with("\r\n\r\n{}");
      },
      5s))
      << both;
  // The CSS body p{} is followed directly by the next status line, so the replies come in order
  // with no bytes between them.
  EXPECT_NE(both.find("\r\n\r\np{}HTTP/1.1 200 OK\r\n"), std::string::npos) << both;
}

// Covers dot segments, encoded dots and slashes, backslashes, double encoding, overlong UTF-8, NUL
// bytes, the symbolic link, an absolute-form target and targets without a leading slash.
TEST_F(WebServerTest, TraversalNeverReachesAFileOutsideWww) {
  const char* targets[] = {
      "/../secret.txt",
      "/docs/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/docs%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "//../secret.txt",
      "/./../secret.txt",
      "/secret.txt%00.html",
      "/..%00/secret.txt",
      "/link.txt",
      "http://127.0.0.1/../secret.txt",
      "../secret.txt",
      "secret.txt",
  };
  for (const char* target : targets) {
    const RawExchange exchange =
        raw_exchange(port(), get_request(target, "Connection: close\r\n"), 5s);
    const std::string status = status_line(exchange.response);
    // Either refusal is accepted; the secret's text must never appear in the response.
    EXPECT_TRUE(status == "HTTP/1.1 404 Not Found" || status == "HTTP/1.1 400 Bad Request")
        << target << ": " << status;
    EXPECT_EQ(exchange.response.find(kSecret), std::string::npos) << target;
  }
}

}  // namespace
