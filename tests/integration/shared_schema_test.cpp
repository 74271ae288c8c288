// ctest labels: postgres threads
// The store's schema and stream keys on a real PostgreSQL 15 (tests/support/postgres-server): a
// shared store at every earlier version (a database with fewer migrations applied, rows in its
// tables) is brought to the latest and keeps its rows; hubs that start together migrate one after
// the other and the version table holds each migration once; a store from a newer release is
// refused untouched; the stream keys' statements do on PostgreSQL what they do in data.db.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/pg_session.h"
#include "tests/support/postgres_suite.h"
#include "users/schema.h"
#include "users/shared_store.h"

namespace {

using veltrane::MigrationResult;
using veltrane::PgSession;

constexpr std::int64_t kNow = 1766000000;

// A row for the tables each migration makes, so that the upgrade shows it keeps them.
const std::vector<std::string>& rows_of_migration() {
  static const std::vector<std::string> rows{
      R"(INSERT INTO "tbUser" VALUES ('carol','hash',0);)",
      R"(INSERT INTO "tbStreamKey"("digest","label","names") VALUES ('d1','studio','live/*');)",
      R"(INSERT INTO "tbLiveStream"("name","server","app","client_id") VALUES ('cam','s','live','7');)",
      R"(INSERT INTO "tbAudit"("time_ms","actor","address","action","object","result") VALUES (1,'a','b','c','d','ok');)",
      R"(INSERT INTO "tbUserAccount" VALUES ('carol','operator',5);)",
      R"(INSERT INTO "tbMqttLogin"("name","kind","label","publish","subscribe","digest") VALUES ('edge1','node','','#','','m');)",
  };
  return rows;
}

class SharedSchema : public testing_support::PostgresSuite {
 protected:
  // A fresh database of its own, and a connection string for it (a later keyword wins).
  static std::string fresh_database(const std::string& name) {
    EXPECT_EQ(server_->psql("CREATE DATABASE " + name + ";").find("ERROR"), std::string::npos);
    return server_->conninfo() + " dbname=" + name;
  }
  static long long number(const std::string& conninfo, const std::string& sql) {
    PgSession session;
    if (session.connect(conninfo)) return -1;
    return session.exec(sql).first_integer(-1);
  }
};

TEST_F(SharedSchema, EveryEarlierVersionIsBroughtUpAndKeepsItsRows) {
  const auto migrations = veltrane::schema_migrations();
  for (int at = 0; at <= veltrane::latest_schema_version(); ++at) {
    SCOPED_TRACE("a shared store at version " + std::to_string(at));
    const std::string conninfo = fresh_database("v" + std::to_string(at));
    PgSession session;
    ASSERT_FALSE(session.connect(conninfo));
    if (at > 0) {
      // What a hub of that version left: its migrations and their version rows, then data.
      std::string sql =
          "BEGIN;CREATE TABLE \"tbSchemaVersion\"(\"version\" INTEGER PRIMARY KEY "
          "NOT NULL,\"what\" TEXT NOT NULL,\"applied_at\" BIGINT NOT NULL);";
      for (int v = 1; v <= at; ++v) {
        sql +=
            veltrane::migration_statements(veltrane::SqlEngine::postgres, migrations[v - 1], kNow);
        if (v <= static_cast<int>(rows_of_migration().size())) sql += rows_of_migration()[v - 1];
      }
      sql += "COMMIT;";
      ASSERT_TRUE(session.exec(sql).ok()) << session.exec(sql).error;
    }
    for (int round = 0; round < 2; ++round) {
      const auto outcome = veltrane::migrate_shared_store(session, kNow);
      EXPECT_EQ(outcome.result, MigrationResult::done);
      EXPECT_EQ(outcome.from, round == 0 ? at : veltrane::latest_schema_version());
      EXPECT_EQ(outcome.to, veltrane::latest_schema_version());
    }
    EXPECT_EQ(session.exec(R"(SELECT count(*) FROM "tbSchemaVersion";)").first_integer(),
              veltrane::latest_schema_version());
    EXPECT_EQ(session.exec(R"(SELECT count(*) FROM "tbUser";)").first_integer(), at >= 1 ? 1 : 0);
    EXPECT_EQ(session.exec(R"(SELECT count(*) FROM "tbMqttLogin";)").first_integer(),
              at >= 6 ? 1 : 0);
    // An account's role from before the upgrade is still there.
    if (at >= 5) {
      const auto row = session.exec(R"(SELECT "role" FROM "tbUserAccount" WHERE "user"='carol';)");
      ASSERT_EQ(row.rows.size(), 1u);
      EXPECT_EQ(row.rows[0][0].value_or(""), "operator");
    }
  }
}

TEST_F(SharedSchema, HubsStartingTogetherMigrateInTurn) {
  const std::string conninfo = fresh_database("together");
  constexpr int kHubs = 6;
  std::atomic<int> done{0};
  std::atomic<int> from_zero{0};
  std::vector<std::thread> hubs;
  for (int i = 0; i < kHubs; ++i) {
    hubs.emplace_back([&] {
      PgSession session;
      if (session.connect(conninfo)) return;
      const auto outcome = veltrane::migrate_shared_store(session, kNow);
      if (outcome.result == MigrationResult::done) done.fetch_add(1);
      if (outcome.from == 0) from_zero.fetch_add(1);
    });
  }
  for (auto& hub : hubs) hub.join();
  EXPECT_EQ(done.load(), kHubs);
  EXPECT_EQ(from_zero.load(), 1);  // one migrated, the others found it done
  EXPECT_EQ(number(conninfo, R"(SELECT count(*) FROM "tbSchemaVersion";)"),
            veltrane::latest_schema_version());
}

TEST_F(SharedSchema, AStoreFromANewerReleaseIsRefusedUntouched) {
  const std::string conninfo = fresh_database("newer");
  PgSession session;
  ASSERT_FALSE(session.connect(conninfo));
  ASSERT_EQ(veltrane::migrate_shared_store(session, kNow).result, MigrationResult::done);
  const int newer = veltrane::latest_schema_version() + 1;
  ASSERT_TRUE(session
                  .exec("INSERT INTO \"tbSchemaVersion\" VALUES (" + std::to_string(newer) +
                        ",'from a later release',0);")
                  .ok());
  const auto outcome = veltrane::migrate_shared_store(session, kNow);
  EXPECT_EQ(outcome.result, MigrationResult::newer_store);
  EXPECT_EQ(outcome.from, newer);
  EXPECT_EQ(session.exec(R"(SELECT count(*) FROM "tbSchemaVersion";)").first_integer(), newer);
  // The session is usable after the refusal (its transaction was rolled back).
  EXPECT_TRUE(session.exec("SELECT 1;").ok());
}

TEST_F(SharedSchema, StreamKeysDoWhatTheyDoInTheDataFile) {
  const std::string conninfo = fresh_database("keys");
  PgSession session;
  ASSERT_FALSE(session.connect(conninfo));
  ASSERT_EQ(veltrane::migrate_shared_store(session, kNow).result, MigrationResult::done);
  // A label with quotes and a backslash stays as it was given: every value is a parameter.
  const std::string label = R"(O'Brien's "cam" \ 1)";
  const auto made =
      veltrane::create_shared_stream_key(session, label, "cam1, studio-*", 2, 0, kNow);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.substr(0, 3), "sk_");
  const auto found = veltrane::find_shared_stream_key(session, made->first);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, made->second.id);
  EXPECT_EQ(found->label, label);
  EXPECT_EQ(found->names, "cam1, studio-*");
  EXPECT_EQ(found->max_publishers, 2);
  EXPECT_TRUE(found->enabled);
  EXPECT_EQ(found->created_at, kNow);
  // The key text is never stored: only its digest.
  EXPECT_EQ(session.exec("SELECT count(*) FROM \"tbStreamKey\" WHERE \"digest\"=$1;", {made->first})
                .first_integer(),
            0);
  EXPECT_FALSE(veltrane::find_shared_stream_key(session, made->first + "x"));
  EXPECT_FALSE(veltrane::find_shared_stream_key(session, ""));
  EXPECT_FALSE(veltrane::find_shared_stream_key(session, std::string(201, 'k')));

  auto key = *found;
  key.enabled = false;
  key.max_publishers = 5;
  EXPECT_TRUE(veltrane::update_shared_stream_key(session, key));
  const auto again = veltrane::shared_stream_key(session, key.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(again->max_publishers, 5);
  const auto second = veltrane::create_shared_stream_key(session, "b", "b", 1, 0, kNow);
  ASSERT_TRUE(second);
  const auto keys = veltrane::shared_stream_keys(session);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_LT(keys[0].id, keys[1].id);
  EXPECT_TRUE(veltrane::remove_shared_stream_key(session, key.id));
  EXPECT_FALSE(veltrane::remove_shared_stream_key(session, key.id));
  key.id = 999999;
  EXPECT_FALSE(veltrane::update_shared_stream_key(session, key));
  EXPECT_FALSE(veltrane::shared_stream_key(session, key.id));
  EXPECT_EQ(veltrane::shared_stream_keys(session).size(), 1u);
}

}  // namespace
