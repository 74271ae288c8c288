// The route table against the real executable: every row is answered by its own policy, checked
// before its handler. Anonymous callers get 401 where a login is needed and the door's refusal
// where a door guards the route; a page from another site gets 403 on every row that does not
// allow it, and no reply grants another site a preflight or credentials; a viewer gets 403
// "forbidden" on the operators' and administrators' rows; a session signed in with the build's
// default password gets 403 "password change required" everywhere but the password change. Who may
// call each row and whether it changes state are checked against what the endpoints are for.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "api/route_table.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kUnauthorized = api_message_bytes("401 Unauthorized", "unauthorized");
const std::string kForbidden = api_message_bytes("403 Forbidden", "forbidden");
const std::string kCrossOrigin = api_message_bytes("403 Forbidden", "cross-origin request refused");
const std::string kCallerNotAllowed = api_message_bytes("403 Forbidden", "caller not allowed");
const std::string kPasswordChange = api_message_bytes("403 Forbidden", "password change required");
const std::string kMetricsToken = "route-table-scrape-token";

std::string cookie(const std::string& session) {
  return "Cookie: tkz=" + session + "\r\n";
}

class RoutePolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.ready_line = kWebServerStartedLine;
    // The build's default administrator password, so that a session that must change it exists.
    options.extra_env = {"VELTRANE_FIRST_ADMIN_DIGEST", "VELTRANE_METRICS_TOKEN=" + kMetricsToken,
                         "VELTRANE_STREAM_EVENTS_TOKEN=route-table-secret"};
    server_ = std::make_unique<RunningServer>(options);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->stop(), 0);
    server_.reset();
  }
  static std::string ask(std::string_view path, const std::string& headers = "",
                         const std::string& body = "") {
    return raw_exchange(server_->http_port(), post_request(std::string(path), body, headers), 60s)
        .response;
  }
  static inline std::unique_ptr<RunningServer> server_;
};

// Refused by the policy: one of the replies the guard gives (the handlers' own 403s and 401s
// carry other texts).
bool refused_by_policy(const std::string& reply) {
  return reply == kUnauthorized || reply == kForbidden || reply == kCrossOrigin ||
         reply == kCallerNotAllowed || reply == kPasswordChange ||
         status_line(reply) == "HTTP/1.1 401 Unauthorized";
}

TEST_F(RoutePolicyTest, EveryRowIsAnsweredByItsPolicy) {
  ASSERT_GE(veltrane::route_table().size(), 27u);
  using veltrane::Caller;
  using veltrane::CrossOrigin;
  using veltrane::Door;

  // 1. A session on the default password: only the password change (and what needs no login).
  const std::string first = login_session(server_->http_port(), "admin", kDefaultAdminDigest);
  ASSERT_FALSE(first.empty());
  for (const veltrane::Route& row : veltrane::route_table()) {
    if (row.policy.caller == Caller::anyone) continue;
    const std::string reply = ask(row.path, cookie(first));
    if (row.policy.before_password_change) {
      EXPECT_FALSE(refused_by_policy(reply)) << row.path << "\n" << reply;
    } else {
      EXPECT_EQ(reply, kPasswordChange) << row.path;
    }
  }
  // The password changed, that session has every right.
  ASSERT_EQ(ask("/api/user_save", cookie(first),
                std::string("user=admin&pwd=routes-admin&oldpwd=") + kDefaultAdminDigest),
            api_message_bytes("200 OK", "ok"));
  const std::string& admin = first;
  ASSERT_EQ(ask("/api/user_save", cookie(admin), "user=ordinary&pwd=ordinary-pw"),
            api_message_bytes("200 OK", "ok"));
  const std::string ordinary = login_session(server_->http_port(), "ordinary", "ordinary-pw");
  ASSERT_FALSE(ordinary.empty());

  for (const veltrane::Route& row : veltrane::route_table()) {
    SCOPED_TRACE(std::string(row.path));
    // 2. Anonymous.
    const std::string anonymous = ask(row.path);
    if (row.policy.door == Door::stream_event_caller) {
      EXPECT_EQ(anonymous, kCallerNotAllowed);
      // With the token the door opens and the handler answers (here: the name is missing).
      EXPECT_EQ(status_line(ask(std::string(row.path) + "?token=route-table-secret")),
                "HTTP/1.1 400 Bad Request");
    } else if (row.policy.door == Door::scrape_token) {
      EXPECT_EQ(status_line(anonymous), "HTTP/1.1 401 Unauthorized");
      EXPECT_EQ(status_line(ask(row.path, "Authorization: Bearer " + kMetricsToken + "\r\n")),
                "HTTP/1.1 200 OK");
    } else if (row.policy.caller != Caller::anyone) {
      EXPECT_EQ(anonymous, kUnauthorized);
    } else {
      EXPECT_FALSE(refused_by_policy(anonymous)) << anonymous;
    }

    // 3. A page on another site, with the administrator's cookie.
    const std::string foreign = ask(row.path, cookie(admin) + "Origin: http://evil.example\r\n");
    if (row.policy.cross_origin == CrossOrigin::allowed) {
      EXPECT_FALSE(refused_by_policy(foreign)) << foreign;
    } else {
      EXPECT_EQ(foreign, kCrossOrigin);
    }

    // The replies' "Access-Control-Allow-Origin:*" lets another site read only what needs no
    // login: a browser sends no cookie with such a read and shows none it sent one with, and it
    // sends a token's Authorization header only after a preflight this server never grants.
    const std::string preflight =
        raw_exchange(server_->http_port(),
                     "OPTIONS " + std::string(row.path) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Origin: http://evil.example\r\n"
                         "Access-Control-Request-Method: POST\r\n"
                         "Access-Control-Request-Headers: authorization\r\n"
                         "Connection: close\r\n\r\n",
                     60s)
            .response;
    EXPECT_FALSE(preflight.empty());
    for (const std::string& reply : {anonymous, foreign, preflight}) {
      EXPECT_EQ(reply.find("Access-Control-Allow-Credentials"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("Access-Control-Allow-Headers"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("Access-Control-Allow-Methods"), std::string::npos) << reply;
    }

    // 4. An ordinary user (who must stay signed in: logout is left out).
    if (row.policy.reads_login) continue;
    const std::string user = ask(row.path, cookie(ordinary));
    if (row.policy.door == Door::stream_event_caller) {
      EXPECT_EQ(user, kCallerNotAllowed);
    } else if (row.policy.door == Door::scrape_token) {
      EXPECT_EQ(status_line(user), "HTTP/1.1 401 Unauthorized");
    } else if (row.policy.caller > Caller::viewer) {
      EXPECT_EQ(user, kForbidden);
    } else {
      EXPECT_FALSE(refused_by_policy(user)) << user;
    }
  }
  // The ordinary session outlived the walk; logging out ends it.
  EXPECT_EQ(status_line(ask("/api/whoami", cookie(ordinary))), "HTTP/1.1 200 OK");
  EXPECT_EQ(ask("/api/logout", cookie(ordinary)), api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(ask("/api/whoami", cookie(ordinary)), kUnauthorized);
  // A path without a row is a static file, here a missing one.
  EXPECT_EQ(status_line(ask("/api/route_not_in_the_table", cookie(admin))),
            "HTTP/1.1 404 Not Found");
}

TEST(RouteTable, EachRowSaysWhoMayCallAndWhetherItChangesState) {
  // Listed here by what each endpoint does, not copied from the table.
  const std::set<std::string_view> read_only = {
      "/api/version",    "/api/user_search", "/api/stream_key_list", "/api/stream_decisions",
      "/api/overview",   "/api/streams",     "/api/events",          "/api/whoami",
      "/metrics",        "/api/clients",     "/api/media_servers",   "/api/stream",
      "/api/token_list", "/api/audit",       "/api/audit_export",    "/api/mqtt_login_list",
      "/api/history",    "/api/alerts",      "/api/hubs",
  };
  // Who may call what, by what the endpoints are for: the media servers, scrapers and browsers
  // before a login; the operators' stream keys and actions on the fleet; the administrators'
  // accounts, roles and audit log; everything else (reading the fleet, one's own password and
  // tokens) for any signed-in user.
  const std::set<std::string_view> anyone = {
      "/api/login",     "/api/logout",      "/api/version", "/api/rtmp/play", "/api/rtmp/done",
      "/api/rtmp/stop", "/api/rtmp/notice", "/metrics",     "/mqtt",
  };
  const std::set<std::string_view> operators = {
      "/api/stream_key_create", "/api/stream_key_list",  "/api/stream_key_update",
      "/api/stream_key_delete", "/api/stream_decisions", "/api/client_disconnect",
      "/api/stream_drop",       "/api/stream_key_cut",
  };
  const std::set<std::string_view> administrators = {
      "/api/user_search",       "/api/user_delete",
      "/api/user_role",         "/api/audit",
      "/api/audit_export",      "/api/mqtt_login_create",
      "/api/mqtt_login_list",   "/api/mqtt_login_update",
      "/api/mqtt_login_secret", "/api/mqtt_login_delete",
  };
  // Only a person signed in sets a password or makes a token.
  const std::set<std::string_view> sessions_only = {"/api/user_save", "/api/token_create"};
  for (const veltrane::Route& row : veltrane::route_table()) {
    EXPECT_EQ(!row.policy.changes_state, read_only.contains(row.path)) << row.path;
    const veltrane::Caller expected = anyone.contains(row.path) ? veltrane::Caller::anyone
                                      : administrators.contains(row.path)
                                          ? veltrane::Caller::administrator
                                      : operators.contains(row.path) ? veltrane::Caller::operator_
                                                                     : veltrane::Caller::viewer;
    EXPECT_EQ(row.policy.caller, expected) << row.path;
    EXPECT_EQ(row.policy.takes_token, !sessions_only.contains(row.path)) << row.path;
  }
}

}  // namespace
