// Login, logout, version and the authorisation guard against the running executable, byte for
// byte: the refusals, the cookie line, session reuse and replacement, and the guard's 401.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kAdminDigest = kTestAdminDigest;

class LoginApiTest : public ::testing::Test {
 protected:
  // One server serves every test in the suite, so sessions and users made by one test (such as
  // bob) are still there for the tests after it.
  static void SetUpTestSuite() { server_ = new RunningServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string exchange(const std::string& request) {
    return raw_exchange(server_->http_port(), request).response;
  }
  static std::string post(const std::string& path, const std::string& body,
                          const std::string& headers = "") {
    return exchange(post_request(path, body, headers));
  }
  static std::string login(const std::string& user, const std::string& pwd,
                           const std::string& headers = "") {
    return login_session(server_->http_port(), user, pwd, headers);
  }
  // The line ends in CRLF so it can be appended to other header lines; "tkz" is the session
  // cookie's name, as the Set-Cookie line at 83 shows.
  static std::string cookie(const std::string& id) { return "Cookie: tkz=" + id + "\r\n"; }
  // A guarded request: 401 without a valid session, 200 with an administrator's.
  static bool authorised(const std::string& id) {
    const std::string response =
        exchange("GET /api/user_search HTTP/1.1\r\nHost: x\r\n" + cookie(id) + "\r\n");
    return response.starts_with("HTTP/1.1 200 OK\r\n");
  }
  static RunningServer* server_;
};

RunningServer* LoginApiTest::server_ = nullptr;

struct RefusalCase {
  // Unused in this file.
  const char* request_line_and_body;  // "PATH|BODY"
  const char* text;
};

TEST_F(LoginApiTest, RefusedLoginsAnswerTheirMessageByteForByte) {
  // These lengths sit one past the largest accepted: the 19-character name with the 49-character
  // pwd near the end gets "user login failed.", whereas 20 and 50 characters are refused as if
  // empty.
  const std::string long_name(20, 'a');
  const std::string long_pwd(50, 'p');
  // Credentials in the query string are ignored: the second case sends them only in the URL and
  // gets the empty-user refusal. Bad percent-escapes ("%zz", a truncated "%4") also count as an
  // empty field.
  const struct {
    std::string path;
    std::string body;
    const char* text;
  } cases[] = {
      {"/api/login", "", "user not allow empty."},
      {"/api/login?user=admin&pwd=" + kAdminDigest, "", "user not allow empty."},
      {"/api/login", "user=&pwd=" + kAdminDigest, "user not allow empty."},
      {"/api/login", "user=" + long_name + "&pwd=x", "user not allow empty."},
      {"/api/login", "user=ad%zzmin&pwd=x", "user not allow empty."},
      {"/api/login", "user=admin", "pwd not allow empty."},
      {"/api/login", "pwd=" + kAdminDigest, "user not allow empty."},
      {"/api/login", "user=admin&pwd=" + long_pwd, "pwd not allow empty."},
      {"/api/login", "user=admin&pwd=%4", "pwd not allow empty."},
      {"/api/login", "user=admin&pwd=21232f297a57a5a743894a0e4a801fc4", "user login failed."},
      {"/api/login", "user=Admin&pwd=" + kAdminDigest, "user login failed."},
      {"/api/login", "user=nobody&pwd=" + kAdminDigest, "user login failed."},
      {"/api/login", "user=" + std::string(19, 'n') + "&pwd=" + std::string(49, 'p'),
       "user login failed."},
  };
  for (const auto& c : cases) {
    // api_message_bytes builds the whole response, so headers, chunk size and body are all
    // compared.
    EXPECT_EQ(post(c.path, c.body), api_message_bytes("400 Bad Request", c.text))
        << c.path << " " << c.body;
  }
}

TEST_F(LoginApiTest, LoginAnswersTheCookieBlockWithARandomId) {
  // The capture is 1 to 16 lowercase hex digits with no leading zero. The chunk size 13 is hex for
  // the 19 bytes of { "message": "ok" }.
  const std::regex reply(
      "HTTP/1\\.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\nSet-Cookie: tkz=([1-9a-f][0-9a-f]{0,15}); path=/; HttpOnly; "
      "SameSite=Strict\r\nAccess-Control-Allow-Origin:\\*\r\nConnection:close\r\n\r\n"
      "13\r\n\\{ \"message\": \"ok\" \\}\r\n0\r\n\r\n");
  std::smatch first;
  std::smatch second;
  const std::string a = post("/api/login", "user=admin&pwd=" + kAdminDigest);
  // Field names in any letter case.
  const std::string b = post("/api/login", "USER=admin&Pwd=" + kAdminDigest);
  ASSERT_TRUE(std::regex_match(a, first, reply)) << a;
  ASSERT_TRUE(std::regex_match(b, second, reply)) << b;
  // Two logins without a cookie must get different ids, and both stay valid at once.
  EXPECT_NE(first[1].str(), second[1].str());
  EXPECT_TRUE(authorised(first[1].str()));
  EXPECT_TRUE(authorised(second[1].str()));
}

TEST_F(LoginApiTest, SameUserKeepsTheSessionAnotherUserGetsANewOne) {
  const std::string admin = login("admin", kAdminDigest);
  ASSERT_FALSE(admin.empty());
  // With its own valid cookie, the same user gets the same id back instead of a new session.
  EXPECT_EQ(login("admin", kAdminDigest, cookie(admin)), admin);
  // A cookie in another form than the one issued names no session: the login makes a new one.
  const std::string other = login("admin", kAdminDigest, cookie(admin).replace(12, 0, "0X"));
  EXPECT_NE(other, admin);
  EXPECT_TRUE(authorised(admin));

  // bob is made here for the later steps and stays in the shared server.
  ASSERT_EQ(post("/api/user_save", "user=bob&pwd=bobpw", cookie(admin)),
            api_message_bytes("200 OK", "ok"));
  // A wrong password with the admin's cookie leaves that session alone.
  EXPECT_EQ(post("/api/login", "user=bob&pwd=wrong", cookie(admin)),
            api_message_bytes("400 Bad Request", "user login failed."));
  EXPECT_TRUE(authorised(admin));
  // Bob logging in from the admin's browser does not inherit the admin's session.
  const std::string bob = login("bob", "bobpw", cookie(admin));
  ASSERT_FALSE(bob.empty());
  EXPECT_NE(bob, admin);
  // Bob's login with the admin's cookie ends the admin's session rather than only issuing a new
  // one.
  EXPECT_FALSE(authorised(admin));
  EXPECT_EQ(post("/api/user_search", "", cookie(admin)),
            api_message_bytes("401 Unauthorized", "unauthorized"));
}

TEST_F(LoginApiTest, LogoutEndsTheSessionAndAlwaysAnswersOk) {
  const std::string ok = api_message_bytes("200 OK", "ok");
  // Logout without a cookie, or with an id that names no session, still answers 200.
  EXPECT_EQ(post("/api/logout", ""), ok);
  EXPECT_EQ(post("/api/logout", "", cookie("1234")), ok);
  const std::string id = login("admin", kAdminDigest);
  ASSERT_TRUE(authorised(id));
  // Logout also works over GET.
  EXPECT_EQ(exchange("GET /api/logout HTTP/1.1\r\nHost: x\r\n" + cookie(id) + "\r\n"), ok);
  EXPECT_FALSE(authorised(id));
  EXPECT_EQ(post("/api/logout", "", cookie(id)), ok);
  // A new login does not bring the old cookie back.
  ASSERT_FALSE(login("admin", kAdminDigest).empty());
  // A fresh admin login issues a new id; it does not revive the one that was logged out.
  EXPECT_FALSE(authorised(id));
}

TEST_F(LoginApiTest, VersionAnswersAnyMethodWithOrWithoutASession) {
  // 25 is hex for the 37 bytes of the version body; no Set-Cookie header appears even when a
  // session cookie is sent.
  const std::string expected =
      "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n"
      "25\r\n{ \"version\":\"1.0.0\",\"message\": \"ok\" }\r\n0\r\n\r\n";
  const std::string id = login("admin", kAdminDigest);
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    EXPECT_EQ(exchange(std::string(method) + " /api/version HTTP/1.1\r\nHost: x\r\n\r\n"), expected)
        << method;
    EXPECT_EQ(exchange(std::string(method) + " /api/version HTTP/1.1\r\nHost: x\r\n" + cookie(id) +
                       "\r\n"),
              expected)
        << method;
  }
}

TEST_F(LoginApiTest, GuardedEndpointsRefuseRequestsWithoutALiveSession) {
  // 1D is hex for the 29 bytes of { "message": "unauthorized" }.
  const std::string unauthorized =
      "HTTP/1.1 401 Unauthorized\r\ncontent-type:application/json; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n"
      "1D\r\n{ \"message\": \"unauthorized\" }\r\n0\r\n\r\n";
  // No cookie, a leading-zero id, non-hex text, a full 16-digit id that was never issued, a
  // different cookie name, and an empty value must all meet the same 401.
  const std::string headers[] = {"",
                                 cookie("0"),
                                 cookie("zz"),
                                 cookie("ffffffffffffffff"),
                                 "Cookie: xtkz=1\r\n",
                                 "Cookie: tkz=\r\n"};
  for (const char* path : {"/api/user_save", "/api/user_search", "/api/user_delete"}) {
    for (const std::string& header : headers) {
      EXPECT_EQ(post(path, "user=eve&pwd=x", header), unauthorized) << path << " " << header;
    }
  }
  // login_session returns an empty id when the login fails, so this shows no user_save call stored
  // eve.
  EXPECT_EQ(login("eve", "x"), "");  // nothing was saved
}

}  // namespace
