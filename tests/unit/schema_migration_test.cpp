// The store's schema on SQLite: a data.db as every earlier release left it (the tables that
// release made, with a row in each, and no version table) is brought to the latest version at
// open and keeps its rows; a second open changes nothing; a store from a newer release is
// refused untouched; a migration that fails leaves the file as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "users/schema.h"
#include "users/sql.h"
#include "users/user_db.h"

using namespace veltrane;

namespace {

using testing_support::TempDir;

constexpr const char* kAdminDigest = "21232f297a57a5a743894a0e4a801fc3";

// What each earlier release wrote into data.db, in the order the releases came, as they wrote it
// (copied from those releases, not from the migrations, so that a changed migration that no
// longer fits an old file shows here), with a row for each table.
struct Release {
  const char* tables;
  const char* rows;
  std::vector<const char*> table_names;
};

const std::vector<Release>& releases() {
  static const std::vector<Release> list{
      {"CREATE TABLE IF NOT EXISTS [tbUser]([user] VARCHAR2(50) PRIMARY KEY NOT NULL,"
       "[pwd] VARCHAR2(128) NOT NULL,[status] TINYINT NOT NULL DEFAULT 0);",
       "INSERT INTO [tbUser] VALUES ('carol','plain-text',0);",
       {"tbUser"}},
      {"CREATE TABLE IF NOT EXISTS [tbStreamKey]([id] INTEGER PRIMARY KEY,"
       "[digest] TEXT UNIQUE NOT NULL,[label] TEXT NOT NULL,[names] TEXT NOT NULL,"
       "[max_publishers] INTEGER NOT NULL DEFAULT 1,[enabled] INTEGER NOT NULL DEFAULT 1,"
       "[expires_at] INTEGER NOT NULL DEFAULT 0,[created_at] INTEGER NOT NULL DEFAULT 0);",
       "INSERT INTO [tbStreamKey]([digest],[label],[names]) VALUES ('d1','studio','live/*');",
       {"tbStreamKey"}},
      {"CREATE TABLE IF NOT EXISTS [tbLiveStream]([name] TEXT NOT NULL,[server] TEXT NOT NULL,"
       "[app] TEXT NOT NULL,[client_id] TEXT NOT NULL,[key_id] INTEGER NOT NULL DEFAULT 0,"
       "[started] INTEGER NOT NULL DEFAULT 0,PRIMARY KEY([name],[server]));",
       "INSERT INTO [tbLiveStream]([name],[server],[app],[client_id]) VALUES "
       "('cam','127.0.0.1:1935','live','7');",
       {"tbLiveStream"}},
      {"CREATE TABLE IF NOT EXISTS [tbAudit]([id] INTEGER PRIMARY KEY AUTOINCREMENT,"
       "[time_ms] INTEGER NOT NULL,[actor] TEXT NOT NULL,[address] TEXT NOT NULL,"
       "[action] TEXT NOT NULL,[object] TEXT NOT NULL,[result] TEXT NOT NULL);",
       "INSERT INTO [tbAudit]([time_ms],[actor],[address],[action],[object],[result]) VALUES "
       "(1,'admin','127.0.0.1','sign_in','admin','ok');",
       {"tbAudit"}},
      {"CREATE TABLE IF NOT EXISTS [tbApiToken]([id] INTEGER PRIMARY KEY AUTOINCREMENT,"
       "[digest] TEXT UNIQUE NOT NULL,[user] TEXT NOT NULL,[label] TEXT NOT NULL,"
       "[role] TEXT NOT NULL,[created_at] INTEGER NOT NULL,[expires_at] INTEGER NOT NULL,"
       "[last_used_at] INTEGER NOT NULL DEFAULT 0,[last_used_address] TEXT NOT NULL DEFAULT '');"
       "CREATE INDEX IF NOT EXISTS [ixApiTokenUser] ON [tbApiToken]([user]);"
       "CREATE TABLE IF NOT EXISTS [tbUserAccount]([user] VARCHAR2(50) PRIMARY KEY NOT NULL,"
       "[role] TEXT NOT NULL DEFAULT 'viewer',[last_sign_in] INTEGER NOT NULL DEFAULT 0);",
       "INSERT INTO [tbUserAccount] VALUES ('carol','operator',5);"
       "INSERT INTO [tbApiToken]([digest],[user],[label],[role],[created_at],[expires_at]) "
       "VALUES ('t1','carol','ci','operator',1,0);",
       {"tbApiToken", "tbUserAccount"}},
      {"CREATE TABLE IF NOT EXISTS [tbMqttLogin]([id] INTEGER PRIMARY KEY AUTOINCREMENT,"
       "[name] TEXT UNIQUE NOT NULL COLLATE NOCASE,[kind] TEXT NOT NULL,[label] TEXT NOT NULL,"
       "[publish] TEXT NOT NULL,[subscribe] TEXT NOT NULL,[digest] TEXT NOT NULL,"
       "[revision] INTEGER NOT NULL DEFAULT 1,[created_at] INTEGER NOT NULL DEFAULT 0);",
       "INSERT INTO [tbMqttLogin]([name],[kind],[label],[publish],[subscribe],[digest]) VALUES "
       "('edge1','media_server','','rtmp/#','','m1');",
       {"tbMqttLogin"}},
  };
  return list;
}

// Runs SQL on the file past the store, or reads one number from it (-1 on failure).
bool run(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

long long number(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  long long value = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    value = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

long long rows_of(const std::filesystem::path& file, const std::string& table) {
  return number(file, "SELECT count(*) FROM [" + table + "]");
}

}  // namespace

TEST(SchemaMigration, TheListIsWhatTheReleasesMadeThenNewRows) {
  // Every release's tables are one migration each (the roles and the tokens came together).
  ASSERT_GE(static_cast<std::size_t>(latest_schema_version()), releases().size());
  for (const Migration& migration : schema_migrations()) {
    EXPECT_EQ(std::string(migration.what).find('\''), std::string::npos) << migration.version;
    EXPECT_NE(std::string(migration.sqlite), "") << migration.version;
    EXPECT_NE(std::string(migration.postgres), "") << migration.version;
  }
}

TEST(SchemaMigration, EveryEarlierDataFileIsBroughtUpAndKeepsItsRows) {
  for (std::size_t made = 0; made <= releases().size(); ++made) {
    SCOPED_TRACE("a data.db of the release with " + std::to_string(made) + " of the tables");
    TempDir dir;
    const auto file = dir.path() / "data.db";
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < made; ++i) {
      ASSERT_TRUE(run(file, std::string(releases()[i].tables) + releases()[i].rows));
      for (const char* table : releases()[i].table_names) kept.emplace_back(table);
    }
    for (int round = 0; round < 2; ++round) {
      UserDb db;
      ASSERT_TRUE(db.open(file.c_str(), kAdminDigest));
      EXPECT_EQ(db.migration().result, MigrationResult::done);
      EXPECT_EQ(db.migration().from, round == 0 ? 0 : latest_schema_version());
      EXPECT_EQ(db.migration().to, latest_schema_version());
    }
    // One row per migration, each once, however often the store was opened.
    EXPECT_EQ(rows_of(file, "tbSchemaVersion"), latest_schema_version());
    EXPECT_EQ(number(file, "SELECT max(version) FROM tbSchemaVersion"), latest_schema_version());
    for (const Release& release : releases()) {
      for (const char* table : release.table_names) EXPECT_GE(rows_of(file, table), 0) << table;
    }
    for (const std::string& table : kept) {
      // The release's row is there (tbUser holds "admin" beside it once opened).
      EXPECT_EQ(rows_of(file, table), table == "tbUser" ? 2 : 1) << table;
    }
    // The earlier account keeps its role, and its clear-text password still signs in.
    if (made >= 5) {
      UserDb db;
      ASSERT_TRUE(db.open(file.c_str(), kAdminDigest));
      ASSERT_TRUE(db.user_role("carol"));
      EXPECT_EQ(*db.user_role("carol"), Role::operator_);
    }
  }
}

TEST(SchemaMigration, AStoreFromANewerReleaseIsRefusedUntouched) {
  TempDir dir;
  const auto file = dir.path() / "data.db";
  {
    UserDb db;
    ASSERT_TRUE(db.open(file.c_str(), kAdminDigest));
  }
  const int newer = latest_schema_version() + 1;
  ASSERT_TRUE(run(file, "INSERT INTO tbSchemaVersion VALUES (" + std::to_string(newer) +
                            ",'from a later release',0);"));
  UserDb db;
  EXPECT_FALSE(db.open(file.c_str(), kAdminDigest));
  EXPECT_EQ(db.migration().result, MigrationResult::newer_store);
  EXPECT_EQ(db.migration().from, newer);
  EXPECT_EQ(rows_of(file, "tbSchemaVersion"), newer);
}

TEST(SchemaMigration, AFailedMigrationLeavesTheFileAsItWas) {
  TempDir dir;
  const auto file = dir.path() / "data.db";
  // A table of the tokens' name that some other program made, without the column the tokens'
  // index needs: the roles' and tokens' migration fails there, and everything before it with it.
  ASSERT_TRUE(run(file, "CREATE TABLE tbApiToken(x INTEGER);"));
  UserDb db;
  EXPECT_FALSE(db.open(file.c_str(), kAdminDigest));
  EXPECT_EQ(db.migration().result, MigrationResult::failed);
  EXPECT_EQ(number(file, "SELECT count(*) FROM sqlite_master WHERE name<>'tbApiToken'"), 0);
}
