// Hostile input kept as a table: SQL metacharacters in every user field, traversal paths,
// oversize fields, invalid UTF-8, and forged or random cookies. None of it may change what a
// statement or a path does, and the server must go on serving.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>

#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

constexpr const char* kAdminDigest = kTestAdminDigest;

class HostileInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RunningServer();
    // A file beside www/ that no request may reach.
    std::ofstream(server_->dir() / "secret.txt") << "secret";
    cookie_ = login("admin", kAdminDigest);
    ASSERT_FALSE(cookie_.empty()) << server_->process().output();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string login(const std::string& user, const std::string& pwd) {
    const auto reply = raw_exchange(server_->http_port(),
                                    post_request("/api/login", "user=" + user + "&pwd=" + pwd));
    const auto at = reply.response.find("tkz=");
    if (at == std::string::npos) return "";
    return reply.response.substr(at, reply.response.find(';', at) - at);
  }
  static std::string as_admin(const std::string& path, const std::string& body) {
    return raw_exchange(server_->http_port(),
                        post_request(path, body, "Cookie: " + cookie_ + "\r\n"))
        .response;
  }
  static std::string search(const std::string& query) {
    return raw_exchange(server_->http_port(), "GET /api/user_search?" + query +
                                                  " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ +
                                                  "\r\n\r\n")
        .response;
  }

  static RunningServer* server_;
  static std::string cookie_;
};

RunningServer* HostileInputTest::server_ = nullptr;
std::string HostileInputTest::cookie_;

std::string url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Names that would change a statement if they were pasted into its text (each at most 19 bytes,
// the longest name the store takes).
const std::vector<std::string> kSqlNames = {
    "a'; DROP TABLE x;--", "' OR '1'='1",     "admin'--", "\"); DELETE FROM [",
    "%' OR 1=1 --",        "]; DROP [tbUser", "x\\'; --", "\xc3\xa9'\\_%",
};

}  // namespace

TEST_F(HostileInputTest, SqlMetacharactersAreStoredAndFoundAsPlainText) {
  for (const auto& name : kSqlNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(as_admin("/api/user_save", "user=" + url_encode(name) + "&pwd=" + url_encode(name))
                  .find("\"ok\""),
              std::string::npos);
    // The name logs in with its own password only, and a search for it finds exactly it.
    EXPECT_FALSE(login(url_encode(name), url_encode(name)).empty());
    EXPECT_TRUE(login(url_encode(name), "wrong").empty());
    EXPECT_TRUE(login("admin", url_encode(name)).empty());
  }
  // The store still holds the administrator and every saved name, and nothing else went.
  const auto all = chunked_body(search(""));
  EXPECT_NE(all.find("{\"user\":\"admin\",\"status\":\"1\"}"), std::string::npos) << all;
  EXPECT_FALSE(login("admin", kAdminDigest).empty());
  const auto count_at = all.find("\"count\": ");
  ASSERT_NE(count_at, std::string::npos) << all;
  EXPECT_GE(std::stoi(all.substr(count_at + 9)), static_cast<int>(kSqlNames.size()) + 1);

  // A LIKE pattern from the search field is a pattern over names, never SQL.
  const auto injected = chunked_body(search("user=" + url_encode("' OR 1=1 --")));
  EXPECT_NE(injected.find("\"count\": 1}"), std::string::npos) << injected;

  // Deleting a list of hostile names deletes exactly those names.
  std::string list;
  for (const auto& name : kSqlNames) list += name + ",";
  EXPECT_NE(as_admin("/api/user_delete", "user=" + url_encode(list)).find("\"ok\""),
            std::string::npos);
  const auto after = chunked_body(search(""));
  EXPECT_NE(after.find("\"count\": 1}"), std::string::npos) << after;
  EXPECT_FALSE(login("admin", kAdminDigest).empty());
}

TEST_F(HostileInputTest, OversizeFieldsAreRefused) {
  const struct {
    std::string path;
    std::string body;
    std::string expected;
  } cases[] = {
      {"/api/login", "user=" + std::string(20, 'u') + "&pwd=x", "user not allow empty."},
      {"/api/login", "user=admin&pwd=" + std::string(50, 'p'), "pwd not allow empty."},
      {"/api/user_save", "user=" + std::string(20, 'u') + "&pwd=x", "user not allow empty"},
      {"/api/user_save", "user=bob&pwd=" + std::string(50, 'p'), "pwd not allow empty"},
      {"/api/user_delete", "user=" + std::string(2047, 'u'), "user not allow empty"},
      {"/api/rtmp/play", "name=" + std::string(100, 'n'), "[name] not allow empty"},
      {"/api/rtmp/stop", "name=" + std::string(101, 'n'), "[name] not allow empty"},
      {"/api/rtmp/done", "name=a&clientid=" + std::string(60000, 'c'),
       "[name] and [clientid] not allow empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.body.size()));
    const auto reply = as_admin(c.path, c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(chunked_body(reply), "{ \"message\": \"" + c.expected + "\" }");
  }
  // Past the body limit the request is refused before any handler sees it.
  const auto huge = as_admin("/api/user_save", "user=bob&pwd=" + std::string(70000, 'p'));
  EXPECT_EQ(huge.rfind("HTTP/1.1 413", 0), 0u) << huge.substr(0, 200);
}

TEST_F(HostileInputTest, TraversalPathsNeverLeaveTheDocumentRoot) {
  const std::vector<std::string> paths = {
      "/../secret.txt",         "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",   "/..%2fsecret.txt",
      "/..%5csecret.txt",       "/..\\secret.txt",
      "/%252e%252e/secret.txt", "/www/../../secret.txt",
      "/./../secret.txt",       "/index.html%00/../../secret.txt",
      "//../secret.txt",        "/%c0%ae%c0%ae/secret.txt",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto reply = raw_exchange(
        server_->http_port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.response.find("secret"), std::string::npos) << reply.response.substr(0, 200);
    EXPECT_EQ(reply.response.find("HTTP/1.1 200"), std::string::npos)
        << reply.response.substr(0, 200);
  }
}

TEST_F(HostileInputTest, ForgedAndRandomCookiesFindNoSession) {
  std::vector<std::string> cookies = {
      "tkz=0",
      "tkz=",
      "tkz=ffffffffffffffff",
      "tkz=-1",
      "tkz=0x",
      "xtkz=1",
      "TKZ=1",
      "tkz=\"unterminated",
      "tkz='1'",
      "tkz=1; tkz=2",
      "tkz=" + std::string(4000, 'f'),
      "tkz=%31",
  };
  std::mt19937_64 random(7);
  for (int i = 0; i < 50; ++i) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "tkz=%llx", static_cast<unsigned long long>(random()));
    cookies.emplace_back(hex);
  }
  for (const auto& cookie : cookies) {
    SCOPED_TRACE(cookie.substr(0, 40));
    const auto reply =
        raw_exchange(server_->http_port(),
                     "GET /api/user_search HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
    EXPECT_EQ(reply.response.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u)
        << reply.response.substr(0, 200);
  }
  // The real session still works after all that.
  EXPECT_NE(search("").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HostileInputTest, StreamNamesThatCannotBeTopicsArePublishedNowhere) {
  const std::vector<std::string> names = {"a%2Bb", "a%23", "a%00b", "%FF%FE", "%C0%AF"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto reply =
        raw_exchange(server_->http_port(), post_request("/api/rtmp/stop", "name=" + name));
    EXPECT_EQ(reply.response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u)
        << reply.response.substr(0, 200);
  }
  // The publisher kept its connection: no topic it was handed made the broker drop it.
  EXPECT_EQ(server_->process().output().find("Connection lost"), std::string::npos)
      << server_->process().output();
}
