// Roles, API tokens and the audit log against the running executable: every route answered for
// each kind of caller (nobody, a viewer, an operator, an administrator, by login and by token);
// tokens made, used, capped at their maker's role, expired, revoked, bounded and guessed at; the
// administrators' rule (the built-in "admin" stays one); and an audit entry for each action,
// listed with a filter, exported as JSON lines, and bounded against a flood.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

constexpr int kAuditCapacity = 100;  // the least the setting takes

struct Caller {
  std::string name;
  std::string headers;  // the cookie or the Authorization line
  int rank;             // -1 nobody, 0 viewer, 1 operator, 2 administrator
};

std::string get_request(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AccountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options options;
    options.extra_env = {"VELTRANE_AUDIT_LOG_CAPACITY=" + std::to_string(kAuditCapacity)};
    server_ = std::make_unique<RunningServer>(options);
    admin_ =
        "Cookie: tkz=" + login_session(server_->http_port(), "admin", kTestAdminDigest) + "\r\n";
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string post(const std::string& path, const std::string& body,
                          const std::string& headers) {
    return raw_exchange(server_->http_port(), post_request(path, body, headers)).response;
  }
  static std::string get(const std::string& target, const std::string& headers) {
    return raw_exchange(server_->http_port(), get_request(target, headers)).response;
  }
  static json body_json(const std::string& response) {
    return json::parse(chunked_body(response), nullptr, false);
  }
  // A user of that role with the password digest "pw-<name>", signed in: its cookie line.
  static std::string user_with_role(const std::string& name, const std::string& role) {
    const std::string digest = "pw-" + name;
    post("/api/user_save", "user=" + name + "&pwd=" + digest + "&role=" + role, admin_);
    const std::string id = login_session(server_->http_port(), name, digest);
    EXPECT_FALSE(id.empty()) << name;
    return "Cookie: tkz=" + id + "\r\n";
  }
  // A token made by the session's user: its Authorization line, or the refusal's response.
  static std::string make_token(const std::string& session, const std::string& role,
                                std::int64_t expires_at = now_seconds() + 3600,
                                std::string* response_out = nullptr) {
    const std::string response =
        post("/api/token_create",
             "label=test&role=" + role + "&expires_at=" + std::to_string(expires_at), session);
    if (response_out) *response_out = response;
    const json reply = body_json(response);
    if (!reply.is_object() || !reply.contains("token")) return {};
    return "Authorization: Bearer " + reply["token"].get<std::string>() + "\r\n";
  }
  static std::vector<json> audit(const std::string& query) {
    const json reply = body_json(get("/api/audit?" + query, admin_));
    return reply.contains("data") ? reply["data"].get<std::vector<json>>() : std::vector<json>{};
  }

  static std::unique_ptr<RunningServer> server_;
  static std::string admin_;
};

std::unique_ptr<RunningServer> AccountsTest::server_;
std::string AccountsTest::admin_;

// Every route with a request that changes nothing lasting, and the least role it needs (-1:
// anyone).
struct RouteCase {
  std::string path;
  std::string form;  // POST body; empty: GET
  int minimum;
};

const std::vector<RouteCase> kRouteCases = {
    {"/api/overview", "", 0},
    {"/api/streams", "", 0},
    {"/api/events", "", 0},
    {"/api/whoami", "", 0},
    {"/api/clients", "", 0},
    {"/api/media_servers", "", 0},
    {"/api/stream?name=none", "", 0},
    {"/api/token_list", "", 0},
    {"/api/token_revoke", "id=999999", 0},
    {"/api/client_disconnect", "id=no-such-client", 1},
    {"/api/stream_drop", "name=none&server=none", 1},
    {"/api/stream_key_cut", "id=999999", 1},
    {"/api/stream_key_list", "", 1},
    {"/api/stream_key_create", "names=", 1},
    {"/api/stream_key_update", "id=999999&enabled=1", 1},
    {"/api/stream_key_delete", "id=999999", 1},
    {"/api/stream_decisions", "", 1},
    {"/api/user_search", "", 2},
    {"/api/user_delete", "user=nobody", 2},
    {"/api/user_role", "user=nobody&role=viewer", 2},
    {"/api/audit", "", 2},
    {"/api/audit_export?limit=1", "", 2},
    {"/api/version", "", -1},
    {"/api/logout", "x=1", -1},
};

TEST_F(AccountsTest, EachRouteAnswersEachRoleAsItsRowSays) {
  const std::string viewer = user_with_role("vera", "viewer");
  const std::string op = user_with_role("otto", "operator");
  const std::string admin = user_with_role("ada", "administrator");
  const std::vector<Caller> callers = {
      {"nobody", "", -1},
      {"unknown token", "Authorization: Bearer vt_" + std::string(64, '0') + "\r\n", -1},
      {"viewer", viewer, 0},
      {"operator", op, 1},
      {"administrator", admin, 2},
      {"viewer token", make_token(viewer, "viewer"), 0},
      {"operator token", make_token(op, "operator"), 1},
      {"administrator's viewer token", make_token(admin, "viewer"), 0},
      {"administrator token", make_token(admin, "administrator"), 2},
  };
  for (const Caller& c : callers) ASSERT_TRUE(c.rank == -1 || !c.headers.empty()) << c.name;
  for (const RouteCase& route : kRouteCases) {
    for (const Caller& c : callers) {
      // The unknown token's guesses from one address would be slowed down: one route is enough.
      if (c.name == "unknown token" && route.path != "/api/overview") continue;
      const std::string response =
          route.form.empty() ? get(route.path, c.headers) : post(route.path, route.form, c.headers);
      const std::string status = status_line(response);
      SCOPED_TRACE(route.path + " as " + c.name + ": " + status);
      if (c.rank >= route.minimum) {
        EXPECT_NE(status, "HTTP/1.1 401 Unauthorized");
        EXPECT_NE(status, "HTTP/1.1 403 Forbidden");
      } else if (c.rank < 0) {
        EXPECT_EQ(response, api_message_bytes("401 Unauthorized", "unauthorized"));
      } else {
        EXPECT_EQ(response, api_message_bytes("403 Forbidden", "forbidden"));
      }
    }
  }
  // A token acts with its own role, and says so.
  const json me = body_json(get("/api/whoami", callers[7].headers));
  EXPECT_EQ(me["user"], "ada");
  EXPECT_EQ(me["role"], "viewer");
  EXPECT_TRUE(me.contains("token"));
}

TEST_F(AccountsTest, TokensAreShownOnceCappedAtTheirMakerAndEndWhenRevokedExpiredOrOrphaned) {
  const std::string op = user_with_role("tom", "operator");
  std::string refusal;
  // No higher than the maker's role; a label and a future expiry within five years.
  EXPECT_TRUE(make_token(op, "administrator", now_seconds() + 60, &refusal).empty());
  EXPECT_EQ(refusal, api_message_bytes("403 Forbidden", "a token's role cannot be above your own"));
  for (const std::int64_t bad :
       {std::int64_t{0}, now_seconds() - 1, now_seconds() + 6 * 366 * 86400}) {
    EXPECT_TRUE(make_token(op, "viewer", bad, &refusal).empty()) << bad;
    EXPECT_EQ(status_line(refusal), "HTTP/1.1 400 Bad Request") << bad;
  }
  EXPECT_EQ(status_line(post("/api/token_create",
                             "role=viewer&expires_at=" + std::to_string(now_seconds() + 60), op)),
            "HTTP/1.1 400 Bad Request");  // no label

  const std::string token = make_token(op, "operator");
  ASSERT_FALSE(token.empty());
  const std::string text = token.substr(token.find("vt_"), 67);
  // Listed with its last use, never with its text.
  EXPECT_EQ(status_line(get("/api/stream_key_list", token)), "HTTP/1.1 200 OK");
  const std::string listing = chunked_body(get("/api/token_list", op));
  EXPECT_EQ(listing.find(text), std::string::npos);
  const json listed = json::parse(listing)["data"][0];
  EXPECT_GT(listed["last_used_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(listed["last_used_address"], "127.0.0.1");
  EXPECT_EQ(listed["role"], "operator");
  // A token makes no tokens; with a token no cookie counts, and no Origin check applies.
  EXPECT_EQ(
      post("/api/token_create", "label=x&expires_at=" + std::to_string(now_seconds() + 60), token),
      api_message_bytes("403 Forbidden", "sign in to do this"));
  EXPECT_EQ(status_line(post("/api/stream_key_delete", "id=999999",
                             token + "Origin: http://elsewhere.example\r\n")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(
      post("/api/stream_key_delete", "id=999999", op + "Origin: http://elsewhere.example\r\n"),
      api_message_bytes("403 Forbidden", "cross-origin request refused"));
  EXPECT_EQ(get("/api/user_search", token + admin_),
            api_message_bytes("403 Forbidden", "forbidden"));

  // Demoting the maker lowers the token at once; deleting the maker ends it.
  ASSERT_EQ(post("/api/user_role", "user=tom&role=viewer", admin_),
            api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(get("/api/stream_key_list", token), api_message_bytes("403 Forbidden", "forbidden"));
  EXPECT_EQ(body_json(get("/api/whoami", token))["role"], "viewer");

  // Revoked: refused with the very next request.
  const std::string second = make_token(op, "viewer");
  const std::int64_t id = body_json(get("/api/token_list", op))["data"][0]["id"];
  EXPECT_EQ(post("/api/token_revoke", "id=" + std::to_string(id), op),
            api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(get("/api/whoami", second), api_message_bytes("401 Unauthorized", "unauthorized"));

  // Expired: refused as such.
  const std::string brief = make_token(op, "viewer", now_seconds() + 2);
  ASSERT_FALSE(brief.empty());
  EXPECT_TRUE(wait_until(
      [&] {
        return get("/api/whoami", brief) == api_message_bytes("401 Unauthorized", "token expired");
      },
      10s));

  ASSERT_EQ(post("/api/user_delete", "user=tom", admin_), api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(get("/api/whoami", token), api_message_bytes("401 Unauthorized", "unauthorized"));
}

TEST_F(AccountsTest, AUserHoldsAtMostFiftyTokensAndGuessesAreSlowedDown) {
  const std::string viewer = user_with_role("many", "viewer");
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(make_token(viewer, "viewer").empty()) << i;
  std::string refusal;
  EXPECT_TRUE(make_token(viewer, "viewer", now_seconds() + 60, &refusal).empty());
  EXPECT_EQ(refusal, api_message_bytes("400 Bad Request", "too many tokens: revoke one first"));

  // Guessing from one address: after ten unknown tokens, it waits (429), as a login would.
  const std::string guess = "Authorization: Bearer vt_" + std::string(64, 'f') + "\r\n";
  std::string last;
  for (int i = 0; i < 11; ++i) {
    last = raw_exchange_from("127.0.0.9", server_->http_port(), get_request("/api/whoami", guess))
               .response;
  }
  EXPECT_EQ(status_line(last), "HTTP/1.1 429 Too Many Requests") << last;
  // Another address with a good token is not held back by it.
  EXPECT_EQ(status_line(get("/api/whoami", make_token(admin_, "viewer"))), "HTTP/1.1 200 OK");
}

TEST_F(AccountsTest, TheBuiltInAdministratorStaysOne) {
  EXPECT_EQ(post("/api/user_role", "user=admin&role=viewer", admin_),
            api_message_bytes("400 Bad Request", "the built-in administrator stays"));
  EXPECT_EQ(post("/api/user_role", "user=admin&role=administrator", admin_),
            api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(status_line(post("/api/user_delete", "user=admin", admin_)),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(post("/api/user_role", "user=nobody-here&role=viewer", admin_),
            api_message_bytes("400 Bad Request", "no such user"));
  EXPECT_EQ(post("/api/user_role", "user=admin&role=root", admin_),
            api_message_bytes("400 Bad Request", "role must be viewer, operator or administrator"));
  // Administrators make administrators, and an administrator who is not the last can go.
  user_with_role("second", "administrator");
  const json rows = body_json(get("/api/user_search?detail=1&user=second", admin_))["data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "administrator");
  EXPECT_GT(rows[0]["last_sign_in"].get<std::int64_t>(), now_seconds() - 60);
  EXPECT_EQ(post("/api/user_role", "user=second&role=operator", admin_),
            api_message_bytes("200 OK", "ok"));
  EXPECT_EQ(post("/api/user_delete", "user=second", admin_), api_message_bytes("200 OK", "ok"));
}

TEST_F(AccountsTest, EveryActionLeavesAnAuditEntryAndTheLogStaysBounded) {
  // Signing in and out, a failed sign-in, a user, its role, its password, a token, a stream key.
  const std::string audited = user_with_role("audited", "operator");
  EXPECT_TRUE(login_session(server_->http_port(), "audited", "wrong").empty());
  ASSERT_EQ(post("/api/user_save", "user=audited&pwd=pw-audited2&oldpwd=pw-audited", audited),
            api_message_bytes("200 OK", "ok"));
  ASSERT_EQ(post("/api/user_role", "user=audited&role=viewer", admin_),
            api_message_bytes("200 OK", "ok"));
  ASSERT_EQ(post("/api/user_role", "user=audited&role=operator", admin_),
            api_message_bytes("200 OK", "ok"));
  const std::string token = make_token(audited, "operator");
  const std::string made = post("/api/stream_key_create", "label=cam&names=cam1", token);
  ASSERT_EQ(status_line(made), "HTTP/1.1 200 OK") << made;
  const std::int64_t key = body_json(made)["data"]["id"];
  ASSERT_EQ(post("/api/stream_key_update", "id=" + std::to_string(key) + "&enabled=0", token),
            api_message_bytes("200 OK", "ok"));
  ASSERT_EQ(post("/api/stream_key_delete", "id=" + std::to_string(key), token),
            api_message_bytes("200 OK", "ok"));
  const std::int64_t token_id = body_json(get("/api/token_list", audited))["data"][0]["id"];
  ASSERT_EQ(post("/api/token_revoke", "id=" + std::to_string(token_id), audited),
            api_message_bytes("200 OK", "ok"));
  ASSERT_EQ(post("/api/logout", "", audited), api_message_bytes("200 OK", "ok"));
  ASSERT_EQ(post("/api/user_delete", "user=audited", admin_), api_message_bytes("200 OK", "ok"));

  const std::vector<json> entries = audit("q=audited&limit=100");
  std::vector<std::string> seen;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    seen.push_back((*it)["action"].get<std::string>() + " " + (*it)["result"].get<std::string>());
  }
  const std::string token_actor = "token " + std::to_string(token_id) + " of audited";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "user_create ok", "sign_in ok", "sign_in failed", "password_change ok",
                      "role_change ok", "role_change ok", "token_create ok", "stream_key_create ok",
                      "stream_key_update ok", "stream_key_delete ok", "token_revoke ok",
                      "sign_out ok", "user_delete ok"}));
  for (const json& e : entries) {
    EXPECT_EQ(e["address"], "127.0.0.1");
    EXPECT_TRUE(std::string(e["time"]).ends_with("Z")) << e;
    if (std::string(e["action"]).starts_with("stream_key")) EXPECT_EQ(e["actor"], token_actor);
  }
  EXPECT_EQ(audit("action=role_change&q=audited").size(), 2u);

  // The export: one JSON object per line, oldest first, going on from the last id read.
  const std::string lines = chunked_body(get("/api/audit_export", admin_));
  EXPECT_NE(get("/api/audit_export", admin_)
                .find("\r\ncontent-type:application/x-ndjson; charset=utf-8\r\n"),
            std::string::npos);
  std::istringstream in(lines);
  std::int64_t last_id = 0;
  std::size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const json e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    EXPECT_GT(e["id"].get<std::int64_t>(), last_id);
    last_id = e["id"];
  }
  EXPECT_GT(count, 13u);
  EXPECT_EQ(chunked_body(get("/api/audit_export?after=" + std::to_string(last_id), admin_)), "");

  // A flood of refused changes: the log keeps its bound, the oldest entries going first.
  for (int i = 0; i < kAuditCapacity + 20; ++i) {
    post("/api/user_role", "user=flood" + std::to_string(i) + "&role=viewer", admin_);
  }
  const json page = body_json(get("/api/audit?limit=1000", admin_));
  EXPECT_EQ(page["count"], kAuditCapacity);
  EXPECT_EQ(page["data"].size(), static_cast<std::size_t>(kAuditCapacity));
  EXPECT_EQ(page["data"][kAuditCapacity - 1]["object"], "flood20: none -> viewer");
  // Hostile filters are refused, not run.
  EXPECT_EQ(get("/api/audit?q=" + std::string(101, 'a'), admin_),
            api_message_bytes("400 Bad Request", "q has at most 100 bytes"));
  EXPECT_EQ(status_line(get("/api/audit?limit=1001", admin_)), "HTTP/1.1 400 Bad Request");
}

}  // namespace
