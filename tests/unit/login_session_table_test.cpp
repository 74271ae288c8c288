// The session table with a clock the test moves by hand: slot choice when full (least recently
// used, lowest slot on ties), the cap per user, the 1200-second idle boundary, and lookup by
// cookie.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "web/http_request.h"
#include "access/login_session_table.h"

using namespace veltrane;

namespace {

class SessionTableTest : public ::testing::Test {
 protected:
  double now_ = 1000.0;
  LoginSessionTable table_{[this] { return now_; }};

  // Fills every slot, one session per second; returns the ids in slot order.
  std::vector<std::uint64_t> fill() {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < LoginSessionTable::kSlots; ++i) {
      ids.push_back(table_.create("u" + std::to_string(i)).id);
      now_ += 1;
    }
    return ids;
  }
  static HttpRequest with_cookie(const std::string& value) {
    HttpRequest request;
    request.headers.emplace_back("Cookie", value);
    return request;
  }
};

TEST_F(SessionTableTest, IdsAreNonZeroAndDistinctAndNameTheirSession) {
  const auto ids = fill();
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  LoginSession* found = table_.find_id(ids[17]);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->user, "u17");
  EXPECT_EQ(found->created, 1017.0);
  EXPECT_EQ(found->last_used, now_);
  EXPECT_EQ(table_.find_id(0), nullptr);
}

TEST_F(SessionTableTest, FullTableGivesUpTheLeastRecentlyUsedSession) {
  const auto ids = fill();
  table_.find_id(ids[0]);  // slot 0 is now the most recent; slot 1 the least
  const LoginSession& fresh = table_.create("new");
  EXPECT_EQ(table_.find_id(ids[1]), nullptr);
  EXPECT_NE(table_.find_id(ids[0]), nullptr);
  EXPECT_NE(table_.find_id(fresh.id), nullptr);
  EXPECT_EQ(table_.find_id(fresh.id)->user, "new");
}

TEST_F(SessionTableTest, AmongEqualTimesTheLowestSlotIsTakenOver) {
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < LoginSessionTable::kSlots; ++i) {
    ids.push_back(table_.create("u" + std::to_string(i)).id);
  }
  now_ += 5;
  for (std::size_t i = 0; i < 10; ++i) table_.find_id(ids[i]);  // slots 0..9 used later
  LoginSession& taken = table_.create("new");
  EXPECT_EQ(table_.find_id(ids[10]), nullptr);
  for (std::size_t i : {11u, 500u, 999u}) EXPECT_NE(table_.find_id(ids[i]), nullptr) << i;
  EXPECT_NE(taken.id, ids[10]);
}

TEST_F(SessionTableTest, AFreeSlotIsTakenBeforeAnIdleOccupiedOne) {
  const auto ids = fill();
  now_ += 5000;  // every session is long idle, but no sweep has run
  LoginSession* middle = table_.find_id(ids[500]);
  LoginSession* middle_slot = middle;
  table_.destroy(*middle);
  EXPECT_EQ(&table_.create("new"), middle_slot);
  EXPECT_NE(table_.find_id(ids[0]), nullptr);
}

TEST_F(SessionTableTest, OneUsersLoginsTakeOnlyTheirOwnOldestSessions) {
  const std::uint64_t admin = table_.create("admin").id;
  now_ += 1;
  // 1,100 logins by one account holder, each a second later: the idle administrator stays.
  std::vector<std::uint64_t> mallory;
  for (int i = 0; i < 1100; ++i) {
    mallory.push_back(table_.create("mallory").id);
    now_ += 1;
  }
  EXPECT_NE(table_.find_id(admin), nullptr);
  std::size_t live = 0;
  for (const std::uint64_t id : mallory) live += table_.find_id(id) != nullptr ? 1 : 0;
  EXPECT_EQ(live, LoginSessionTable::kSessionsPerUser);
  // The ones kept are the newest.
  EXPECT_NE(table_.find_id(mallory.back()), nullptr);
  EXPECT_EQ(table_.find_id(mallory[1100 - LoginSessionTable::kSessionsPerUser - 1]), nullptr);
}

TEST_F(SessionTableTest, DestroyUserCanKeepOneSession) {
  const std::uint64_t first = table_.create("bob").id;
  const std::uint64_t second = table_.create("bob").id;
  const std::uint64_t carol = table_.create("carol").id;
  table_.destroy_user("bob", second);
  EXPECT_EQ(table_.find_id(first), nullptr);
  EXPECT_NE(table_.find_id(second), nullptr);
  EXPECT_NE(table_.find_id(carol), nullptr);
}

TEST_F(SessionTableTest, ASessionIdleExactlyTheTimeToLiveSurvivesOneSweep) {
  const std::uint64_t kept = table_.create("kept").id;
  const std::uint64_t idle = table_.create("idle").id;
  now_ += 600;
  table_.find_id(kept);
  now_ += 600;  // idle: exactly 1200 s
  table_.expire();
  EXPECT_NE(table_.find_id(idle), nullptr);  // this lookup makes it fresh again
  now_ += 1200.001;
  table_.expire();
  EXPECT_EQ(table_.find_id(idle), nullptr);
  EXPECT_EQ(table_.find_id(kept), nullptr);
}

TEST_F(SessionTableTest, DestroyedOrDeletedUsersSessionsAreNotFoundEvenInAReusedSlot) {
  const std::uint64_t bob1 = table_.create("bob").id;
  const std::uint64_t bob2 = table_.create("bob").id;
  const std::uint64_t carol = table_.create("carol").id;
  table_.destroy_user("bob");
  EXPECT_EQ(table_.find_id(bob1), nullptr);
  EXPECT_EQ(table_.find_id(bob2), nullptr);
  EXPECT_NE(table_.find_id(carol), nullptr);
  table_.create("dave");  // reuses bob's first slot under a new id
  EXPECT_EQ(table_.find_id(bob1), nullptr);
}

TEST_F(SessionTableTest, FindReadsTheCookieHeaderInAnyLetterCase) {
  LoginSession& session = table_.create("u");
  session.id = 0xabcdef0123ULL;  // a known id, to write cookies by hand
  for (const char* header : {"Cookie", "cookie", "COOKIE"}) {
    HttpRequest request;
    request.headers.emplace_back(header, "tkz=abcdef0123");
    EXPECT_EQ(table_.find(request), &session) << header;
  }
  EXPECT_EQ(table_.find(with_cookie("other=1; tkz=abcdef0123")), &session);
  EXPECT_EQ(table_.find(with_cookie("tkz=ABCDEF0123")), nullptr);  // not the form issued
  EXPECT_EQ(table_.find(with_cookie("xtkz=abcdef0123")), nullptr);
  EXPECT_EQ(table_.find(HttpRequest{}), nullptr);
  // Only the first cookie header counts.
  HttpRequest two;
  two.headers = {{"cookie", "a=1"}, {"Cookie", "tkz=abcdef0123"}};
  EXPECT_EQ(table_.find(two), nullptr);
  EXPECT_EQ(table_.find(with_cookie("tkz=0")), nullptr);
}

}  // namespace

TEST_F(SessionTableTest, AnAdoptedSessionKeepsItsIdAndTakesASlotAsALoginWould) {
  const auto ids = fill();
  now_ += 1;
  // Another hub's session: the id it was given, in the least recently used slot.
  LoginSession& adopted = table_.adopt(0xfeedfacecafebeefULL, "carol");
  EXPECT_EQ(adopted.id, 0xfeedfacecafebeefULL);
  EXPECT_EQ(adopted.user, "carol");
  EXPECT_EQ(table_.find_id(ids[0]), nullptr);
  EXPECT_EQ(table_.find_id(0xfeedfacecafebeefULL), &adopted);
  // Adopting a session held already gives that one back, as it is.
  adopted.role = "operator";
  LoginSession& again = table_.adopt(0xfeedfacecafebeefULL, "carol");
  EXPECT_EQ(&again, &adopted);
  EXPECT_EQ(again.role, "operator");
  EXPECT_NE(table_.find_id(ids[1]), nullptr);
}
