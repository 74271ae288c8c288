// The audit log on a real SQLite file: entries in order with their fields, the filter, the
// export's paging, the bound (oldest removed first, also after the capacity is lowered), texts
// cut at a character boundary, and the ISO 8601 time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "users/audit_log.h"
#include "users/sql.h"

using namespace veltrane;

namespace {

struct AuditLogTest : ::testing::Test {
  testing_support::TempDir dir;
  SqlConnection connection;
  std::int64_t now_ms = 1'800'000'000'000;
  void SetUp() override {
    ASSERT_TRUE(connection.open((dir.path() / "data.db").c_str()));
    // Hundreds of entries, each its own transaction: no sync to the disk for each here (what is
    // tested is the bound, not the disk).
    ASSERT_TRUE(connection.exec("PRAGMA synchronous=OFF;"));
  }
  AuditLog make_log(std::int64_t capacity) {
    AuditLog log(connection, [this] { return now_ms++; });
    EXPECT_TRUE(log.open(capacity));
    return log;
  }
};

std::vector<std::string> actions(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const AuditEntry& e : entries) out.push_back(e.action + ":" + e.object);
  return out;
}

TEST_F(AuditLogTest, EntriesKeepTheirFieldsAndAreFoundByFilter) {
  AuditLog log = make_log(AuditLog::kDefaultCapacity);
  ASSERT_TRUE(log.record("admin", "127.0.0.1", "sign_in", "admin", "ok"));
  ASSERT_TRUE(log.record("Eve", "10.0.0.9", "sign_in", "Eve", "failed"));
  ASSERT_TRUE(log.record("admin", "127.0.0.1", "user_create", "bob", "ok"));
  ASSERT_TRUE(log.record("token 3 of bob", "::1", "stream_drop", "cam1 on a:1935", "ok"));

  const auto all = log.list({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(actions(all), (std::vector<std::string>{"stream_drop:cam1 on a:1935", "user_create:bob",
                                                    "sign_in:Eve", "sign_in:admin"}));
  EXPECT_EQ(all[2].actor, "Eve");
  EXPECT_EQ(all[2].address, "10.0.0.9");
  EXPECT_EQ(all[2].result, "failed");
  EXPECT_EQ(all[3].time_ms, 1'800'000'000'000);

  struct Case {
    AuditLog::Filter filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{.action = "sign_in"}, {"sign_in:Eve", "sign_in:admin"}},
      {{.text = "EVE"}, {"sign_in:Eve"}},                     // letter case ignored
      {{.text = "10.0.0"}, {"sign_in:Eve"}},                  // the address too
      {{.text = "token 3"}, {"stream_drop:cam1 on a:1935"}},  // the actor
      {{.text = "failed", .action = "user_create"}, {}},
      {{.text = "%"}, {}},  // no wildcards
      {{.before_id = all[1].id}, {"sign_in:Eve", "sign_in:admin"}},
      {{.limit = 1}, {"stream_drop:cam1 on a:1935"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(actions(log.list(c.filter)), c.expected) << c.filter.text << "/" << c.filter.action;
  }
  // The export goes on from the last id it read.
  const auto first = log.since(0, 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(actions(first).front(), "sign_in:admin");
  EXPECT_EQ(actions(log.since(first.back().id, 3)),
            (std::vector<std::string>{"stream_drop:cam1 on a:1935"}));
}

TEST_F(AuditLogTest, TheOldestEntriesGoOnceTheCapacityIsReached) {
  {
    AuditLog log = make_log(200);
    for (int i = 0; i < 450; ++i) ASSERT_TRUE(log.record("a", "", "n", std::to_string(i), "ok"));
    EXPECT_EQ(log.count(), 200);
    EXPECT_EQ(log.since(0, 1).front().object, "250");
    EXPECT_EQ(log.list({.limit = 1}).front().object, "449");
  }
  // A lower capacity at the next start: the first new entry trims the rest at once.
  AuditLog log = make_log(100);
  ASSERT_TRUE(log.record("a", "", "n", "450", "ok"));
  EXPECT_EQ(log.count(), 100);
  EXPECT_EQ(log.since(0, 1).front().object, "351");
  // Below the least capacity, the least holds.
  EXPECT_EQ(make_log(5).capacity(), AuditLog::kMinCapacity);
}

TEST_F(AuditLogTest, LongTextsAreCutAtACharacterBoundary) {
  AuditLog log = make_log(AuditLog::kDefaultCapacity);
  std::string name = "x";
  while (name.size() < 1000) name += "\xc3\xa9";  // é, two bytes each
  ASSERT_TRUE(log.record(name, name, name, name, name));
  const AuditEntry e = log.list({}).front();
  for (const std::string* field : {&e.actor, &e.address, &e.action, &e.object, &e.result}) {
    EXPECT_EQ(field->size(), AuditLog::kMaxFieldBytes - 1);  // "x" then whole é's only
    EXPECT_EQ(*field, name.substr(0, AuditLog::kMaxFieldBytes - 1));
  }
}

TEST(AuditTimeTest, Iso8601InUtcWithMilliseconds) {
  EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso8601_utc(1'798'151'205'123), "2026-12-24T22:26:45.123Z");
}

}  // namespace
