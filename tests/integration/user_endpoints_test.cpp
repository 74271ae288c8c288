// The user management endpoints against the running executable: saving, deleting and the paged
// search, byte for byte, and the administrator rights that guard them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kAdminDigest = kTestAdminDigest;
const std::string kOk = api_message_bytes("200 OK", "ok");
const std::string kForbidden = api_message_bytes("403 Forbidden", "forbidden");
const std::string kUnauthorized = api_message_bytes("401 Unauthorized", "unauthorized");
const std::string kHeader200 =
    "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";

// One server is started for the whole suite and shared by every case, so users saved by one case
// would be seen by the next; SetUp below undoes that before each case.
class UserEndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Every case starts from a store holding only the administrator.
  void SetUp() override {
    // A fresh administrator session for each case; an empty id means the login failed.
    admin_ = login_session(server_->http_port(), "admin", kAdminDigest);
    ASSERT_FALSE(admin_.empty());
    std::string all;
    // Every name except admin is joined into one delete list. Each name is first turned back from
    // its JSON escapes into raw bytes, then every byte is percent-encoded, and the separator is
    // sent as %2C. For example, bob and q"b become %62%6F%62%2C%71%22%62%2C. The trailing
    // separator is harmless, since delete skips empty parts.
    for (const std::string& name : names(search(""))) {
      if (name != "admin") all += form_encoded(json_unescaped(name)) + "%2C";
    }
    // The delete is sent only when there is something to remove, because a bare user= is answered
    // with "user not allow empty" instead of ok.
    if (!all.empty()) ASSERT_EQ(post("/api/user_delete", "user=" + all), kOk);
    // Checks the reset: only admin is left, with status 1, and the count is 1.
    ASSERT_EQ(search(""),
              "{\"data\":[{\"user\":\"admin\",\"status\":\"1\"}],"
              "\"message\": \"ok\" ,\"code\": 0 ,\"count\": 1}");
  }

  // The session id travels in the cookie named tkz.
  static std::string cookie(const std::string& id) { return "Cookie: tkz=" + id + "\r\n"; }
  std::string post(const std::string& path, const std::string& body) const {
    return post_as(admin_, path, body);
  }
  // Returns the whole raw response, head included, so it can be compared byte for byte with the
  // api_message_bytes constants.
  static std::string post_as(const std::string& session, const std::string& path,
                             const std::string& body) {
    return raw_exchange(server_->http_port(), post_request(path, body, cookie(session))).response;
  }
  // The data chunk of a search as the administrator; checks the header block on the way.
  std::string search(const std::string& query) const {
    // The "?" and query are added only for a non-empty query, so search("") asks for the bare
    // path.
    const std::string response =
        raw_exchange(server_->http_port(), "GET /api/user_search" +
                                               (query.empty() ? "" : "?" + query) +
                                               " HTTP/1.1\r\nHost: x\r\n" + cookie(admin_) + "\r\n")
            .response;
    // EXPECT rather than ASSERT, so a wrong header block is reported while the body is still
    // returned for the caller's own checks.
    EXPECT_TRUE(response.starts_with(kHeader200)) << response;
    return chunked_body(response);
  }
  // The user names of a search reply, in order.
  static std::vector<std::string> names(const std::string& reply) {
    std::vector<std::string> out;
    const std::string key = "{\"user\":\"";
    // Each match is advanced past the key before the next find, and the name runs up to the
    // following ","status". The names keep their JSON escapes, for example q\"b\\s.
    for (auto at = reply.find(key); at != std::string::npos; at = reply.find(key, at)) {
      at += key.size();
      out.push_back(reply.substr(at, reply.find("\",\"status\"", at) - at));
    }
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Undoes the escapes the search reply uses for names: \" \\ and \u00XX.
  static std::string json_unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A backslash that is the last character is kept as it stands.
      if (text[i] != '\\' || i + 1 >= text.size()) {
        out += text[i];
      } else if (text[i + 1] == 'u' && i + 5 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 2, 4), nullptr, 16));
        i += 5;
      } else {
        // Any other escape, such as \" or \\, drops the backslash and keeps the next character.
        out += text[++i];
      }
    }
    return out;
  }
  // Percent-encodes every byte, letters included, as %XX in upper-case hex. The unsigned char
  // keeps bytes above 0x7F positive, so 0xC3 gives %C3. The buffer holds "%", two digits and the
  // terminating NUL.
  static std::string form_encoded(const std::string& text) {
    std::string out;
    char escape[4];
    for (const unsigned char c : text) {
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
    return out;
  }
  // Takes the text after "count": up to the last character, dropping the closing brace. For
  // example, ...,"count": 7} gives "7". The 9 is the length of "count": with its trailing space.
  // The result is empty when the key is absent.
  static std::string count_of(const std::string& reply) {
    const auto at = reply.find("\"count\": ");
    return at == std::string::npos ? "" : reply.substr(at + 9, reply.size() - at - 10);
  }
  // The name and password go into the body unencoded, so callers pass form-encoded text. A failing
  // ASSERT only returns from save, so the calling case keeps running.
  void save(const std::string& user, const std::string& pwd = "pw") const {
    ASSERT_EQ(post("/api/user_save", "user=" + user + "&pwd=" + pwd), kOk) << user;
  }

  static RunningServer* server_;
  std::string admin_;
};

RunningServer* UserEndpointsTest::server_ = nullptr;

// Only the body is read, so fields in the query string count as missing. Names are accepted up to
// 19 characters and passwords up to 49, while 20 and 50 are refused. A second save of the same
// user replaces its password.
TEST_F(UserEndpointsTest, SaveReadsItsFieldsFromTheBodyAndReplacesPasswords) {
  const struct {
    std::string path;
    std::string body;
    std::string reply;
  } cases[] = {
      {"/api/user_save?user=bob&pwd=x", "",
       api_message_bytes("400 Bad Request", "user not allow empty")},
      {"/api/user_save", "pwd=x", api_message_bytes("400 Bad Request", "user not allow empty")},
      {"/api/user_save", "user=" + std::string(20, 'n') + "&pwd=x",
       api_message_bytes("400 Bad Request", "user not allow empty")},
      {"/api/user_save", "user=bob", api_message_bytes("400 Bad Request", "pwd not allow empty")},
      {"/api/user_save", "user=bob&pwd=" + std::string(50, 'p'),
       api_message_bytes("400 Bad Request", "pwd not allow empty")},
      {"/api/user_save", "user=" + std::string(19, 'n') + "&pwd=" + std::string(49, 'p'), kOk},
      {"/api/user_save", "user=bob&pwd=first", kOk},
      {"/api/user_save", "user=bob&pwd=second+pw", kOk},
  };
  // The order of the cases matters: bob's password is first "first" and then "second pw".
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), c.reply) << c.path << " " << c.body;
  EXPECT_EQ(login_session(server_->http_port(), "bob", "first"), "");
  // The save used + and the login uses %20, so both are read as the same form-decoded space.
  EXPECT_NE(login_session(server_->http_port(), "bob", "second%20pw"), "");
  EXPECT_NE(login_session(server_->http_port(), std::string(19, 'n'), std::string(49, 'p')), "");
}

// Ordinary users (status 0) come before the administrator (status 1). The saved name q%22b%5Cs is
// q"b\s, which the reply writes as q\"b\\s. The filter q matches only that name.
TEST_F(UserEndpointsTest, SearchListsOrdinaryUsersFirstWithEscapedNamesAndTheCount) {
  save("bob");
  EXPECT_EQ(search(""),
            "{\"data\":[{\"user\":\"bob\",\"status\":\"0\"},{\"user\":\"admin\","
            "\"status\":\"1\"}],\"message\": \"ok\" ,\"code\": 0 ,\"count\": 2}");
  save("q%22b%5Cs");
  EXPECT_EQ(search("user=q"),
            "{\"data\":[{\"user\":\"q\\\"b\\\\s\",\"status\":\"0\"}],"
            "\"message\": \"ok\" ,\"code\": 0 ,\"count\": 1}");
  EXPECT_EQ(search("user=nobody"), "{\"data\":[],\"message\": \"ok\" ,\"code\": 0 ,\"count\": 0}");
}

TEST_F(UserEndpointsTest, SearchPagesWithLimitAndPage) {
  // Six saves plus admin make the 7 users checked below.
  for (const char* name : {"u1", "u2", "u3", "u4", "u5", "u6"}) save(name);
  const std::vector<std::string> all = sorted(names(search("")));
  ASSERT_EQ(all.size(), 7u);
  // The same query gives the same rows; pages of one limit cover every user once.
  const struct {
    const char* query;
    const char* same_as;  // a query whose rows these must equal, or nullptr
    std::size_t rows;
  } cases[] = {
      {"limit=2", "limit=2&page=1", 2},
      {"limit=2&page=0", "limit=2&page=1", 2},
      {"limit=2&page=-4", "limit=2&page=1", 2},
      {"limit=%202x&page=2", "limit=2&page=2", 2},
      {"LIMIT=3&Page=2", "limit=3&page=2", 3},
      {"limit=2&page=5", nullptr, 0},
      {"limit=999999999&page=999999999", nullptr, 0},  // an offset far beyond 32 bits
      {"limit=0", nullptr, 7},
      {"limit=-2", nullptr, 7},
      {"limit=abc", nullptr, 7},
      {"limit=1234567891", nullptr, 7},  // cut to its first 9 characters
  };
  for (const auto& c : cases) {
    const std::string reply = search(c.query);
    EXPECT_EQ(names(reply).size(), c.rows) << c.query;
    if (c.same_as) EXPECT_EQ(names(reply), names(search(c.same_as))) << c.query;
    // The count is always the total number of matches, not the rows on the page.
    EXPECT_EQ(count_of(reply), "7") << c.query;
    // No stray comma is left before the closing bracket, even when a page is short or empty.
    EXPECT_EQ(reply.find(",]"), std::string::npos) << c.query;
  }
  std::vector<std::string> paged;
  // Seven users in pages of 2 give rows of 2, 2, 2 and 1.
  for (const char* page : {"1", "2", "3", "4"}) {
    const auto rows = names(search(std::string("limit=2&page=") + page));
    EXPECT_EQ(rows.size(), page == std::string("4") ? 1u : 2u) << page;
    paged.insert(paged.end(), rows.begin(), rows.end());
  }
  EXPECT_EQ(paged.back(), "admin");  // ordinary users first
  // Together the four pages hold every user exactly once.
  EXPECT_EQ(sorted(paged), all);
}

// The saved names decode to bob, Addy, road, 50%off, a_b, it's and say"hi".
TEST_F(UserEndpointsTest, SearchTextIsABoundLikePattern) {
  for (const char* name : {"bob", "Addy", "road", "50%25off", "a_b", "it%27s", "say%22hi%22"}) {
    save(name);
  }
  const struct {
    const char* query;
    std::vector<std::string> expected;
    const char* count;
  } cases[] = {
      {"user=ad", {"Addy", "road", "admin"}, "3"},
      // "%" and "_" are letters of the name, not wildcards.
      {"user=%25", {"50%off"}, "1"},
      {"user=0%25o", {"50%off"}, "1"},
      {"user=a_b", {"a_b"}, "1"},
      {"user=_", {"a_b"}, "1"},
      {"user=b%25", {}, "0"},
      {"user=%5C", {}, "0"},
      {"user=it's", {"it's"}, "1"},
      {"user=%27+or+1%3D1+--", {}, "0"},
      {"user=y%22hi", {"say\\\"hi\\\""}, "1"},
      {"user=", {"bob", "Addy", "road", "50%off", "a_b", "it's", "say\\\"hi\\\"", "admin"}, "8"},
      {"user=abcdefghijklmnopqrst",
       {"bob", "Addy", "road", "50%off", "a_b", "it's", "say\\\"hi\\\"", "admin"},
       "8"},
      {"user=b%zz",
       {"bob", "Addy", "road", "50%off", "a_b", "it's", "say\\\"hi\\\"", "admin"},
       "8"},
  };
  for (const auto& c : cases) {
    const std::string reply = search(c.query);
    EXPECT_EQ(sorted(names(reply)), sorted(c.expected)) << c.query;
    EXPECT_EQ(count_of(reply), c.count) << c.query;
    const auto listed = names(reply);
    const auto admin = std::find(listed.begin(), listed.end(), "admin");
    // Whenever admin is listed, it comes last.
    EXPECT_TRUE(admin == listed.end() || admin + 1 == listed.end()) << c.query;
  }
  // The body of a search is not read.
  EXPECT_EQ(names(chunked_body(post("/api/user_search", "user=bob"))).size(), 8u);
}

// The user field is read from the body only. It must be present and non-empty, so ",,," without
// user= is refused, while user=,,, has only empty parts and is accepted.
TEST_F(UserEndpointsTest, DeleteSplitsAtCommasAndSparesAdministrators) {
  for (const char* name : {"bob", "carol", "dave", "erin"}) save(name);
  const struct {
    const char* body;
    std::string reply;
  } cases[] = {
      {"", api_message_bytes("400 Bad Request", "user not allow empty")},
      {"user=", api_message_bytes("400 Bad Request", "user not allow empty")},
      {",,,", api_message_bytes("400 Bad Request", "user not allow empty")},
      {"user=,,,", kOk},
      {"user=%2Cbob%2C%2Ccarol%2C", kOk},
      {"user=dave,+erin", api_message_bytes("400 Bad Request", "not deleted:  erin")},
      // Whatever was not deleted is named: administrators, unknown names.
      {"user=admin", api_message_bytes("400 Bad Request", "not deleted: admin")},
      {"user=nobody,dave,admin",
       api_message_bytes("400 Bad Request", "not deleted: nobody,dave,admin")},
      {"user=Admin", api_message_bytes("400 Bad Request", "not deleted: Admin")},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/user_delete", c.body), c.reply) << c.body;
  EXPECT_EQ(names(search("")), (std::vector<std::string>{"erin", "admin"}));
  // A user given only in the query string counts as missing.
  EXPECT_EQ(post("/api/user_delete?user=erin", ""),
            api_message_bytes("400 Bad Request", "user not allow empty"));
}

// An ordinary user may not search or delete, and may save only under their own name with the same
// letter case. That save needs oldpwd, and nothing in carol's or admin's account changes.
TEST_F(UserEndpointsTest, OrdinaryUsersMayOnlyChangeTheirOwnPassword) {
  save("bob", "bobpw");
  save("carol", "carolpw");
  const std::string bob = login_session(server_->http_port(), "bob", "bobpw");
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(post_as(bob, "/api/user_search", ""), kForbidden);
  EXPECT_EQ(post_as(bob, "/api/user_delete", "user=carol"), kForbidden);
  EXPECT_EQ(post_as(bob, "/api/user_save", "user=carol&pwd=mine"), kForbidden);
  EXPECT_EQ(post_as(bob, "/api/user_save", "user=admin&pwd=mine"), kForbidden);
  EXPECT_EQ(post_as(bob, "/api/user_save", "user=Bob&pwd=mine"), kForbidden);
  EXPECT_EQ(post_as(bob, "/api/user_save", "user=bob&pwd=newbobpw&oldpwd=bobpw"), kOk);
  EXPECT_EQ(login_session(server_->http_port(), "carol", "mine"), "");
  EXPECT_NE(login_session(server_->http_port(), "carol", "carolpw"), "");
  EXPECT_NE(login_session(server_->http_port(), "admin", kAdminDigest), "");
  EXPECT_NE(login_session(server_->http_port(), "bob", "newbobpw"), "");
  EXPECT_EQ(sorted(names(search(""))), (std::vector<std::string>{"admin", "bob", "carol"}));
}

// Two logins give two distinct sessions, and deleting the user makes both answer 401.
TEST_F(UserEndpointsTest, DeletingAUserEndsTheirSessions) {
  save("bob", "bobpw");
  const std::string first = login_session(server_->http_port(), "bob", "bobpw");
  const std::string second = login_session(server_->http_port(), "bob", "bobpw");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  ASSERT_EQ(post("/api/user_delete", "user=bob"), kOk);
  EXPECT_EQ(post_as(first, "/api/user_save", "user=bob&pwd=bobpw"), kUnauthorized);
  EXPECT_EQ(post_as(second, "/api/user_save", "user=bob&pwd=bobpw"), kUnauthorized);
  EXPECT_EQ(names(search("")), (std::vector<std::string>{"admin"}));
  // The administrator's own session is untouched by deleting others.
  EXPECT_EQ(post("/api/user_save", "user=bob&pwd=x"), kOk);
}

// The exists check ignores letter case. Refused names include control characters, tab, the comma
// used as the delete separator, malformed UTF-8, and blank, invisible or direction characters at
// any place.
TEST_F(UserEndpointsTest, NamesAreCheckedAndUniqueRegardlessOfLetterCaseAndLookAlikes) {
  const std::string not_allowed = api_message_bytes("400 Bad Request", "user name not allowed");
  const std::string exists = api_message_bytes("400 Bad Request", "user exists");
  const std::string alike = api_message_bytes("400 Bad Request", "user name looks like another");
  save("bob");
  const struct {
    const char* name;  // form-encoded
    std::string reply;
  } cases[] = {
      {"Admin", exists},
      {"ADMIN", exists},
      {"BOB", exists},
      {"a%0Db", not_allowed},
      {"a%0Ab", not_allowed},
      {"a%01", not_allowed},
      {"a%7F", not_allowed},
      {"a%C2%85", not_allowed},
      {"a%2Cb", not_allowed},
      {"%FF%FE", not_allowed},
      {"a%C3", not_allowed},
      {"%C0%AF", not_allowed},
      {"%ED%A0%80", not_allowed},
      {"a%09b", not_allowed},
      // Names that pass for "admin" or "bob": other alphabets, widths, blanks, invisible and
      // direction characters.
      {"%D0%B0dmin", alike},
      {"%EF%BD%81dmin", alike},
      {"b%D0%BEb", alike},
      {"adrnin", alike},
      {"admin%20", not_allowed},
      {"%20admin", not_allowed},
      {"admin%C2%A0", not_allowed},
      {"ad%E2%80%8Bmin", not_allowed},
      {"%E2%80%AEnimda", not_allowed},
      {"%C3%A9t%C3%A9", kOk},
      {"%F0%9F%98%80", kOk},
      {"bob", kOk},
      {"e%CC%81te%CC%81", alike},  // the same as the name just made, with combining accents
  };
  // The cases run in order. The combined-accent case is refused only because the precomposed été
  // was saved just before it.
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/user_save", std::string("user=") + c.name + "&pwd=x"), c.reply) << c.name;
  }
  // Nothing refused reached the store, and the search reply is valid JSON text.
  EXPECT_EQ(sorted(names(search(""))),
            (std::vector<std::string>{"admin", "bob", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}));
  // No account named Admin was made, since that save was refused as existing.
  EXPECT_EQ(login_session(server_->http_port(), "Admin", "x"), "");
}

// A user's own change needs oldpwd. A wrong current password is refused and leaves the password
// unchanged, which the failed login just after checks.
TEST_F(UserEndpointsTest, OwnChangeNeedsTheCurrentPasswordAndAnyChangeEndsOtherSessions) {
  save("bob", "bobpw");
  const int port = server_->http_port();
  const std::string phone = login_session(port, "bob", "bobpw");
  const std::string laptop = login_session(port, "bob", "bobpw");
  ASSERT_FALSE(phone.empty());
  ASSERT_FALSE(laptop.empty());
  EXPECT_EQ(post_as(laptop, "/api/user_save", "user=bob&pwd=new"),
            api_message_bytes("400 Bad Request", "oldpwd not allow empty"));
  EXPECT_EQ(post_as(laptop, "/api/user_save", "user=bob&pwd=new&oldpwd=guess"),
            api_message_bytes("400 Bad Request", "current password wrong"));
  EXPECT_EQ(login_session(port, "bob", "new"), "");
  // The right current password: the change is made and only the session that made it stays.
  EXPECT_EQ(post_as(laptop, "/api/user_save", "user=bob&pwd=new&oldpwd=bobpw"), kOk);
  // After the change, phone's session answers 401 even with the new password.
  EXPECT_EQ(post_as(phone, "/api/user_save", "user=bob&pwd=x&oldpwd=new"), kUnauthorized);
  const std::string phone_again = login_session(port, "bob", "new");
  ASSERT_FALSE(phone_again.empty());
  // An administrator's reset needs no current password and ends every session of that user.
  EXPECT_EQ(post("/api/user_save", "user=bob&pwd=reset"), kOk);
  EXPECT_EQ(post_as(laptop, "/api/user_save", "user=bob&pwd=x&oldpwd=reset"), kUnauthorized);
  EXPECT_EQ(post_as(phone_again, "/api/user_save", "user=bob&pwd=x&oldpwd=reset"), kUnauthorized);
  EXPECT_NE(login_session(port, "bob", "reset"), "");
  // The administrator's own change needs the current password too.
  EXPECT_EQ(post("/api/user_save", std::string("user=admin&pwd=x")),
            api_message_bytes("400 Bad Request", "oldpwd not allow empty"));
}

// Re-saving a password leaves the order of the search reply unchanged.
TEST_F(UserEndpointsTest, SettingAPasswordKeepsTheUsersPlace) {
  for (const char* name : {"carol", "bob", "dave"}) save(name);
  const std::vector<std::string> before = names(search(""));
  save("carol", "another");
  save("bob", "another");
  EXPECT_EQ(names(search("")), before);
  EXPECT_NE(login_session(server_->http_port(), "carol", "another"), "");
}

}  // namespace
