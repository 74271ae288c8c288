// A fresh install with the build's default administrator password, against the real executable:
// start-up warns, the default login succeeds but may only change that password (everything else
// answers 403 "password change required"), only on a request whose Host names this machine (a
// page reached through a rebound foreign name cannot take the account), and once changed the
// administrator has full rights.
// ctest labels: threads
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kPasswordChangeRequired =
    api_message_bytes("403 Forbidden", "password change required");
const std::string kOk = api_message_bytes("200 OK", "ok");

std::string as(int port, const std::string& session, const std::string& path,
               const std::string& body, const std::string& host = "127.0.0.1") {
  std::string request = post_request(path, body, "Cookie: tkz=" + session + "\r\n");
  request.replace(request.find("Host: 127.0.0.1"), 15, "Host: " + host);
  return raw_exchange(port, request).response;
}

TEST(DefaultPasswordTest, TheDefaultLoginMayOnlyChooseANewPassword) {
  RunningServer::Options options;
  options.extra_env = {"VELTRANE_FIRST_ADMIN_DIGEST",  // the build's default
                       "VELTRANE_HTTP_HOST_NAMES=hub.example, hub"};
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
    EXPECT_EQ(as(port, session, c.path, c.body), kPasswordChangeRequired)
        << c.path << " " << c.body;
  }
  // The default again is not a new password.
  EXPECT_EQ(
      as(port, session, "/api/user_save",
         std::string("user=admin&pwd=") + kDefaultAdminDigest + "&oldpwd=" + kDefaultAdminDigest),
      api_message_bytes("400 Bad Request", "choose another password"));
  // Nothing was created meanwhile.
  EXPECT_EQ(login_session(port, "mallory", "x"), "");

  // A page that a foreign name was made to point at this machine names that name in Host (and,
  // being its own origin, in Origin too): it cannot finish the change.
  const std::string change =
      std::string("user=admin&pwd=") + kTestAdminDigest + "&oldpwd=" + kDefaultAdminDigest;
  const std::string foreign =
      api_message_bytes("403 Forbidden", "open this page by an address of this machine");
  const std::string port_text = ":" + std::to_string(port);
  for (const std::string& host : std::vector<std::string>{
           "rebind.attacker.example:25080", "rebind.attacker.example", "127.0.0.1.attacker.example",
           "localhost.attacker.example" + port_text, "hub.example.attacker.example", "10.9.9.9",
           "[::2]" + port_text, "hub.exampl", ""}) {
    EXPECT_EQ(as(port, session, "/api/user_save", change, host), foreign) << host;
  }
  // A loopback address, localhost, the address the request came to, and the operator's names
  // are this machine.
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1" + port_text, "127.0.0.2", "localhost" + port_text,
                                "[::1]" + port_text, "HUB.example", "hub" + port_text}) {
    EXPECT_EQ(
        as(port, session, "/api/user_save",
           std::string("user=admin&pwd=") + kDefaultAdminDigest + "&oldpwd=" + kDefaultAdminDigest,
           host),
        api_message_bytes("400 Bad Request", "choose another password"))
        << host;
  }
  ASSERT_EQ(as(port, session, "/api/user_save", change, "hub.example" + port_text), kOk);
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
