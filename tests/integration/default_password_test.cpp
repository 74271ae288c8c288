// A fresh install with the build's default administrator password, against the real executable:
// start-up warns, the default login succeeds but may only change that password (everything else
// answers 403 "password change required"), and once changed the administrator has full rights.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kPasswordChangeRequired =
    api_message_bytes("403 Forbidden", "password change required");
const std::string kOk = api_message_bytes("200 OK", "ok");

std::string as(int port, const std::string& session, const std::string& path,
               const std::string& body) {
  return raw_exchange(port, post_request(path, body, "Cookie: tkz=" + session + "\r\n")).response;
}

TEST(DefaultPasswordTest, TheDefaultLoginMayOnlyChooseANewPassword) {
  RunningServer::Options options;
  options.extra_env = {"VELTRANE_FIRST_ADMIN_DIGEST"};  // the build's default
  RunningServer server(options);
  const int port = server.http_port();
  EXPECT_TRUE(server.process().wait_for_output("still has the default password"));

  const std::string session = login_session(port, "admin", kDefaultAdminDigest);
  ASSERT_FALSE(session.empty());
  const struct {
    const char* path;
    std::string body;
  } refused[] = {
      {"/api/user_search", ""},
      {"/api/user_delete", "user=bob"},
      {"/api/user_save", "user=mallory&pwd=x"},
      {"/api/user_save", "user=Admin&pwd=x"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(as(port, session, c.path, c.body), kPasswordChangeRequired) << c.path << " " << c.body;
  }
  // The default again is not a new password.
  EXPECT_EQ(as(port, session, "/api/user_save",
               std::string("user=admin&pwd=") + kDefaultAdminDigest + "&oldpwd=" +
                   kDefaultAdminDigest),
            api_message_bytes("400 Bad Request", "choose another password"));
  // Nothing was created meanwhile.
  EXPECT_EQ(login_session(port, "mallory", "x"), "");

  ASSERT_EQ(as(port, session, "/api/user_save",
               std::string("user=admin&pwd=") + kTestAdminDigest + "&oldpwd=" + kDefaultAdminDigest),
            kOk);
  // The same session now has full rights; the default password is gone.
  EXPECT_TRUE(as(port, session, "/api/user_search", "").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(as(port, session, "/api/user_save", "user=bob&pwd=x"), kOk);
  EXPECT_EQ(login_session(port, "admin", kDefaultAdminDigest), "");
  EXPECT_NE(login_session(port, "admin", kTestAdminDigest), "");
}

TEST(DefaultPasswordTest, AnotherFirstDigestStartsWithoutTheWarning) {
  RunningServer server;  // starts with kTestAdminDigest
  const std::string session = login_session(server.http_port(), "admin", kTestAdminDigest);
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(
      as(server.http_port(), session, "/api/user_search", "").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(server.process().output().find("default password"), std::string::npos);
}

}  // namespace
