// ctest labels: postgres threads
// Three real hubs on one real PostgreSQL 15 as their shared store. Login sessions: a sign-in on
// hub 1 is valid on hubs 2 and 3; a sign-out on hub 3 is refused on hub 1; a password change and
// a deletion on hub 1 end the user's sessions on every hub; a cookie no hub made is refused by
// all, and an address guessing ids is throttled before it costs the store more looks; with the
// store stopped no hub honours a session (503) and, once it is back, the sessions
// that did not end are honoured again. Stream keys: a key made on hub 1 is listed by hubs 2 and 3
// under the same id and lets a media server whose callbacks go to hub 3 publish with it, a change
// and a cut made on hub 2 show on hub 3 (which then refuses it), a key deleted on hub 3 is gone
// on all; while the store is stopped the key calls answer 503 "the shared store cannot be reached"
// and nothing hangs, and once it is back the hubs answer again by themselves.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/postgres_suite.h"

namespace {

using namespace testing_support;

constexpr const char* kUnreachable = "{ \"message\": \"the shared store cannot be reached\" }";
constexpr const char* kOk = "HTTP/1.1 200 OK";
constexpr const char* kRefused = "HTTP/1.1 401 Unauthorized";

// One fleet for every test of the file (its start is most of the run time).
class SharedFleet : public SharedStoreFleet {
 protected:
  // Each test starts once every hub has looked at the store's sessions since its start.
  void SetUp() override {
    SharedStoreFleet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(all_say(signed_in(0), kOk));
  }
  // A sign-in, tried again while the store's pool is still reconnecting after an outage.
  static std::string signed_in(int hub, const std::string& user = "admin",
                               const std::string& password = kTestAdminDigest) {
    std::string cookie;
    wait_until([&] { return !(cookie = sign_in(hub, user, password)).empty(); }, 15s);
    return cookie;
  }
  // The status line of /api/whoami on that hub with that session.
  static std::string whoami(int hub, const std::string& cookie) {
    return status_line(post(hub, "/api/whoami", "", cookie));
  }
  // Waits (generously) until every hub answers whoami with that status line.
  static bool all_say(const std::string& cookie, const std::string& status) {
    for (int hub : {0, 1, 2}) {
      if (!wait_until([&] { return whoami(hub, cookie) == status; }, 15s)) return false;
    }
    return true;
  }
  // An administrator's request to hub i (signed in there); the whole response.
  std::string admin(int i, const std::string& path, const std::string& body = "") {
    if (cookies_[i].empty()) cookies_[i] = signed_in(i);
    return post(i, path, body, cookies_[i]);
  }
  std::string list(int i) { return chunked_body(admin(i, "/api/stream_key_list")); }

  std::array<std::string, 3> cookies_;
};

TEST_F(SharedFleet, SessionsASignInHoldsOnEveryHubAndASignOutAnywhereEndsIt) {
  const std::string cookie = signed_in(0);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(all_say(cookie, kOk));
  for (int hub : {0, 1, 2}) {
    EXPECT_NE(body_of(post(hub, "/api/whoami", "", cookie)).find("admin"), std::string::npos);
  }
  EXPECT_EQ(status_line(post(2, "/api/logout", "", cookie)), kOk);
  EXPECT_TRUE(all_say(cookie, kRefused));
  // A cookie no hub ever made is refused by every hub, after a look in the store.
  EXPECT_TRUE(all_say("0123456789abcdef", kRefused));
}

TEST_F(SharedFleet, SessionsAPasswordChangeOrADeletionEndsTheUsersSessionsOnEveryHub) {
  const std::string admin = signed_in(0);
  ASSERT_EQ(status_line(post(0, "/api/user_save", "user=dave&pwd=pw-dave1&role=operator", admin)),
            kOk);
  const std::string first = signed_in(0, "dave", "pw-dave1");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(all_say(first, kOk));
  // The operator's role holds on a hub that never saw the account: an operator's route.
  EXPECT_EQ(status_line(post(1, "/api/stream_key_create", "names=dave1", first)), kOk);

  ASSERT_EQ(status_line(post(0, "/api/user_save", "user=dave&pwd=pw-dave2", admin)), kOk);
  EXPECT_TRUE(all_say(first, kRefused));

  const std::string second = signed_in(0, "dave", "pw-dave2");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(all_say(second, kOk));
  ASSERT_EQ(status_line(post(0, "/api/user_delete", "user=dave", admin)), kOk);
  EXPECT_TRUE(all_say(second, kRefused));
  // The administrator's own session went on through all of it.
  EXPECT_TRUE(all_say(admin, kOk));
}

TEST_F(SharedFleet, SessionsGuessingIdsIsThrottledAndCostsNoOneElse) {
  // A client that tries session ids the store never knew costs a look in the store each: after
  // the free failures its address waits (429), before any look; other addresses go on.
  const auto guess = [](int n) {
    char cookie[17];
    std::snprintf(cookie, sizeof cookie, "%x", 0x5eed0000 + n);
    return raw_exchange_from(
               "127.0.0.3", hubs_[1]->http_port(),
               post_request("/api/whoami", "", "Cookie: tkz=" + std::string(cookie) + "\r\n"))
        .response;
  };
  int refused = 0;
  int throttled = 0;
  for (int n = 1; n <= 14; ++n) {
    const std::string line = status_line(guess(n));
    if (line == kRefused) ++refused;
    if (line == "HTTP/1.1 429 Too Many Requests") ++throttled;
  }
  EXPECT_GE(refused, 10);
  EXPECT_GE(throttled, 1);
  EXPECT_EQ(refused + throttled, 14);
  // A session signed in on hub 1 is still adopted by hub 2 for another address.
  const std::string cookie = signed_in(0);
  EXPECT_EQ(whoami(1, cookie), kOk);
  // A cookie of a session that ended counts as no guess: it is refused as ever, not throttled.
  ASSERT_EQ(status_line(post(0, "/api/logout", "", cookie)), kOk);
  EXPECT_TRUE(all_say(cookie, kRefused));
}

TEST_F(SharedFleet, SessionsWithoutTheStoreNoHubHonoursASessionAndAfterItTheyDo) {
  const std::string cookie = signed_in(1);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(all_say(cookie, kOk));
  ASSERT_TRUE(server_->stop());
  for (int hub : {0, 1, 2}) {
    EXPECT_TRUE(wait_until(
        [&] {
          return body_of(post(hub, "/api/whoami", "", cookie)).find("cannot be reached") !=
                 std::string::npos;
        },
        15s))
        << "hub " << hub + 1;
  }
  // A sign-in needs the store too: it is refused, and says why.
  const auto refused =
      raw_exchange(hubs_[2]->http_port(),
                   post_request("/api/login", std::string("user=admin&pwd=") + kTestAdminDigest));
  EXPECT_EQ(chunked_body(refused.response), kUnreachable);
  ASSERT_TRUE(server_->start_again());
  EXPECT_TRUE(all_say(cookie, kOk));
}

TEST_F(SharedFleet, KeysAKeyMadeOnOneHubIsTheFleetsKey) {
  const std::string made = chunked_body(admin(0, "/api/stream_key_create", "names=cam1&label=one"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(made, match, std::regex("\"id\":([0-9]+)"))) << made;
  const std::string id = match[1];
  for (int i : {1, 2}) {
    const std::string keys = list(i);
    EXPECT_NE(keys.find("\"id\":" + id + ",\"label\":\"one\",\"names\":\"cam1\""),
              std::string::npos)
        << "hub " << i + 1 << ": " << keys;
  }
  // A media server whose callbacks go to hub 3 publishes with the key made on hub 1; a text no
  // hub made is refused there.
  ASSERT_TRUE(std::regex_search(made, match, std::regex("\"key\":\"(sk_[0-9a-f]+)\""))) << made;
  const std::string key = match[1];
  const auto publish = [&](const std::string& with, int client) {
    return status_line(
        raw_exchange(hubs_[2]->http_port(),
                     post_request(std::string("/api/rtmp/notice?token=") + kFleetEventsToken,
                                  "call=publish&name=cam1&app=live&addr=127.0.0.1&tcurl=rtmp://"
                                  "media-2:1935/live&clientid=" +
                                      std::to_string(client) + "&key=" + with))
            .response);
  };
  EXPECT_EQ(publish("sk_" + std::string(48, '0'), 1), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(publish(key, 2), kOk);
  EXPECT_EQ(status_line(
                raw_exchange(
                    hubs_[2]->http_port(),
                    post_request(std::string("/api/rtmp/stop?token=") + kFleetEventsToken,
                                 "call=publish_done&name=cam1&app=live&addr=127.0.0.1&tcurl=rtmp://"
                                 "media-2:1935/live&clientid=2"))
                    .response),
            kOk);
  // Cut on hub 2 (no stream of it on air), renamed there: hub 3 sees it disabled, renamed.
  EXPECT_EQ(chunked_body(admin(1, "/api/stream_key_cut", "id=" + id)), "{ \"message\": \"ok\" }");
  EXPECT_EQ(status_line(admin(1, "/api/stream_key_update", "id=" + id + "&label=two")),
            "HTTP/1.1 200 OK");
  EXPECT_NE(list(2).find("\"label\":\"two\",\"names\":\"cam1\",\"max_publishers\":1,"
                         "\"enabled\":false"),
            std::string::npos)
      << list(2);
  EXPECT_EQ(publish(key, 3), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(admin(2, "/api/stream_key_delete", "id=" + id)), "HTTP/1.1 200 OK");
  for (int i : {0, 1, 2}) EXPECT_EQ(list(i).find("\"id\":" + id + ","), std::string::npos);
  // Each hub refuses what the store no longer has, as it does with data.db.
  EXPECT_EQ(chunked_body(admin(0, "/api/stream_key_delete", "id=" + id)),
            "{ \"message\": \"no such key\" }");
}

TEST_F(SharedFleet, KeysAStoppedStoreIsSaidAtOnceAndTheHubsComeBackByThemselves) {
  for (int i : {0, 1, 2})
    ASSERT_EQ(status_line(admin(i, "/api/stream_key_list")), "HTTP/1.1 200 OK");
  ASSERT_TRUE(server_->stop());
  for (int i : {0, 1, 2}) {
    // Within the store call's budget (2 s) and the pool's notice of the lost link.
    EXPECT_TRUE(wait_until(
        [&] {
          return chunked_body(admin(i, "/api/stream_key_list")) ==
                 "{ \"message\": \"the shared store cannot be reached\" }";
        },
        30s))
        << "hub " << i + 1;
  }
  ASSERT_TRUE(server_->start_again());
  for (int i : {0, 1, 2}) {
    EXPECT_TRUE(wait_until(
        [&] { return status_line(admin(i, "/api/stream_key_list")) == "HTTP/1.1 200 OK"; }, 60s))
        << "hub " << i + 1;
  }
}

}  // namespace
