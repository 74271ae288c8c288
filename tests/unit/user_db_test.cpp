// The user store on a real SQLite file in a temporary folder: first start, restart, password
// hashing and the upgrade of clear-text rows, files that cannot serve as a store, and roles (a
// store from before them, the rule that keeps an administrator).
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "users/password_hash.h"
#include "users/sql.h"
#include "users/user_db.h"
#include "users/user_names.h"

using namespace veltrane;

namespace {

using testing_support::TempDir;

constexpr const char* kAdminDigest = "21232f297a57a5a743894a0e4a801fc3";

// A login as the login endpoint makes it, on one thread: the row, the check, and the upgrade of
// a clear-text row to a hash.
bool check_login(UserDb& db, std::string_view user, std::string_view pwd) {
  const auto stored = db.stored_password(user);
  if (!stored) return false;
  const PasswordCheck check = check_password(*stored, pwd);
  if (check.matches && !check.new_hash.empty()) db.replace_password(user, *stored, check.new_hash);
  return check.matches;
}

// A save as the save endpoint makes it: hash, then row.
bool save_user(UserDb& db, std::string_view user, std::string_view pwd) {
  const std::string hash = hash_password(pwd);
  return !hash.empty() && db.save_user_hash(user, hash);
}

struct Row {
  std::string user;
  std::string pwd;
  int status;
};

// Reads tbUser straight from the file, past the store, in primary-key order.
std::vector<Row> rows_in(const std::filesystem::path& file) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT user,pwd,status FROM tbUser ORDER BY user", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                        sqlite3_column_int(st, 2)});
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

void run_sql(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::optional<Row> row_of(const std::filesystem::path& file, const std::string& user) {
  for (const Row& row : rows_in(file)) {
    if (row.user == user) return row;
  }
  return std::nullopt;
}

class UserDbTest : public ::testing::Test {
 protected:
  std::unique_ptr<UserDb> open_store() {
    auto db = std::make_unique<UserDb>();
    EXPECT_TRUE(db->open(file_.c_str(), kAdminDigest));
    return db;
  }
  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "data.db";
};

TEST_F(UserDbTest, FirstStartCreatesTheTableWithTheAdministratorsHashedDigest) {
  auto db = open_store();
  const auto rows = rows_in(file_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "admin");
  EXPECT_EQ(rows[0].status, 1);
  EXPECT_TRUE(is_password_hash(rows[0].pwd)) << rows[0].pwd;
  EXPECT_EQ(rows[0].pwd.find(kAdminDigest), std::string::npos);

  EXPECT_TRUE(check_login(*db, "admin", kAdminDigest));
  EXPECT_FALSE(check_login(*db, "admin", "21232f297a57a5a743894a0e4a801fc4"));
  EXPECT_FALSE(check_login(*db, "Admin", kAdminDigest));
  EXPECT_FALSE(check_login(*db, "nobody", kAdminDigest));
  // The table is exactly the one the store has always created.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE name='tbUser'", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               "CREATE TABLE [tbUser]([user] VARCHAR2(50) PRIMARY KEY NOT NULL,[pwd] "
               "VARCHAR2(128) NOT NULL,[status] TINYINT NOT NULL DEFAULT 0)");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(UserDbTest, RestartKeepsEveryRowAndAChangedAdministratorPassword) {
  {
    auto db = open_store();
    EXPECT_TRUE(save_user(*db, "admin", "new admin password"));
    EXPECT_TRUE(save_user(*db, "bob", "bob password"));
    EXPECT_TRUE(db->open(file_.c_str(), kAdminDigest));  // a second open changes nothing
  }
  const auto before = rows_in(file_);
  auto db = open_store();
  const auto after = rows_in(file_);
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].pwd, before[i].pwd);
  EXPECT_TRUE(check_login(*db, "admin", "new admin password"));
  EXPECT_FALSE(check_login(*db, "admin", kAdminDigest));
  EXPECT_TRUE(check_login(*db, "bob", "bob password"));
}

TEST_F(UserDbTest, SaveSetsTheStatusByNameAndDeleteSparesAdministrators) {
  auto db = open_store();
  EXPECT_TRUE(save_user(*db, "bob", "b"));
  // Only "admin" itself is an administrator (the endpoints refuse "ADMIN" beside it anyway).
  EXPECT_TRUE(save_user(*db, "ADMIN", "a"));
  EXPECT_TRUE(save_user(*db, "admin", "x"));
  EXPECT_EQ(row_of(file_, "bob")->status, 0);
  EXPECT_EQ(row_of(file_, "ADMIN")->status, 0);
  EXPECT_EQ(row_of(file_, "admin")->status, 1);
  EXPECT_TRUE(check_login(*db, "admin", "x"));

  // A delete tells whether a row went.
  EXPECT_NE(db->delete_user("admin"), AccountChange::done);
  EXPECT_EQ(db->delete_user("ADMIN"), AccountChange::done);
  EXPECT_NE(db->delete_user("nobody"), AccountChange::done);
  EXPECT_EQ(db->delete_user("bob"), AccountChange::done);
  EXPECT_TRUE(row_of(file_, "admin"));
  EXPECT_FALSE(row_of(file_, "ADMIN"));
  EXPECT_FALSE(row_of(file_, "bob"));
  EXPECT_EQ(db->user_status("admin"), 1);
  EXPECT_EQ(db->user_status("bob"), std::nullopt);
}

TEST_F(UserDbTest, ClearTextRowLogsInOnceAndIsRewrittenAsAHash) {
  open_store().reset();
  run_sql(file_, "INSERT INTO tbUser(user,pwd,status) VALUES('carol','secret',0)");
  auto db = open_store();
  EXPECT_FALSE(check_login(*db, "carol", "secre"));
  EXPECT_FALSE(check_login(*db, "carol", "secret!"));
  EXPECT_EQ(row_of(file_, "carol")->pwd, "secret");  // a wrong password upgrades nothing

  EXPECT_TRUE(check_login(*db, "carol", "secret"));
  const std::string upgraded = row_of(file_, "carol")->pwd;
  EXPECT_TRUE(is_password_hash(upgraded)) << upgraded;
  EXPECT_TRUE(check_login(*db, "carol", "secret"));
  EXPECT_FALSE(check_login(*db, "carol", "$argon2id"));
  EXPECT_EQ(row_of(file_, "carol")->pwd, upgraded);
}

TEST_F(UserDbTest, AStoreFromBeforeRolesKeepsEveryonesRightsAndTheRuleKeepsAnAdministrator) {
  // A store as earlier versions made it: tbUser alone, "admin" and an ordinary user.
  run_sql(file_,
          "CREATE TABLE [tbUser]([user] VARCHAR2(50) PRIMARY KEY NOT NULL,[pwd] VARCHAR2(128) "
          "NOT NULL,[status] TINYINT NOT NULL DEFAULT 0);"
          "INSERT INTO tbUser VALUES('admin','x',1),('bob','y',0);");
  auto db = open_store();
  EXPECT_EQ(db->user_role("admin"), Role::administrator);
  EXPECT_EQ(db->user_role("bob"), Role::viewer);  // read the console, change own password
  EXPECT_EQ(db->user_row("bob")->last_sign_in, 0);
  EXPECT_EQ(db->user_role("nobody"), std::nullopt);

  ASSERT_TRUE(save_user(*db, "carol", "pw"));  // a viewer unless told otherwise
  EXPECT_EQ(db->user_role("carol"), Role::viewer);
  ASSERT_TRUE(db->save_user_hash("dave", hash_password("pw"), Role::administrator));
  db->record_sign_in("dave", 1234);
  EXPECT_EQ(db->user_row("dave")->last_sign_in, 1234);
  ASSERT_TRUE(db->save_user_hash("dave", hash_password("new"), Role::viewer));
  EXPECT_EQ(db->user_role("dave"), Role::administrator);  // a password change keeps the role

  struct Case {
    const char* user;
    Role role;
    AccountChange expected;
  };
  // "admin" stays an administrator, whatever its row says, and is never deleted.
  run_sql(file_, "INSERT INTO tbUserAccount(user,role) VALUES('admin','viewer');");
  EXPECT_EQ(db->user_role("admin"), Role::administrator);
  for (const Case& c : {Case{"admin", Role::operator_, AccountChange::built_in},
                        Case{"admin", Role::administrator, AccountChange::done},
                        Case{"nobody", Role::viewer, AccountChange::no_such_user},
                        Case{"bob", Role::operator_, AccountChange::done},
                        Case{"dave", Role::viewer, AccountChange::done},
                        Case{"dave", Role::administrator, AccountChange::done}}) {
    EXPECT_EQ(db->set_role(c.user, c.role), c.expected) << c.user;
  }
  EXPECT_EQ(db->user_role("bob"), Role::operator_);
  EXPECT_EQ(db->delete_user("admin"), AccountChange::built_in);

  // Without "admin" (removed past the store), dave is the last administrator: he stays one.
  run_sql(file_, "DELETE FROM tbUser WHERE user='admin';");
  EXPECT_EQ(db->set_role("dave", Role::operator_), AccountChange::last_administrator);
  EXPECT_EQ(db->delete_user("dave"), AccountChange::last_administrator);
  EXPECT_EQ(db->user_role("dave"), Role::administrator);
  // With a second one, either may go.
  ASSERT_EQ(db->set_role("bob", Role::administrator), AccountChange::done);
  EXPECT_EQ(db->delete_user("dave"), AccountChange::done);
  EXPECT_EQ(db->set_role("bob", Role::viewer), AccountChange::last_administrator);
  // A deleted account's role goes with it: the name made again is a new viewer.
  ASSERT_TRUE(save_user(*db, "dave", "pw"));
  EXPECT_EQ(db->user_role("dave"), Role::viewer);
  // The next start brings "admin" back as an administrator.
  db.reset();
  db = open_store();
  EXPECT_EQ(db->user_role("admin"), Role::administrator);
}

TEST(PasswordHashTest, HashesAreSaltedAndCheckedAgainstTheRightPasswordOnly) {
  const std::string first = hash_password("pw");
  const std::string second = hash_password("pw");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("$argon2id$"));
  EXPECT_TRUE(check_password(first, "pw").matches);
  EXPECT_TRUE(check_password(first, "pw").new_hash.empty());
  EXPECT_FALSE(check_password(first, "pW").matches);
  // A hash made with other cost parameters is replaced at the next good check.
  char cheaper[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(cheaper, "pw", 2, 1, 8u << 20, crypto_pwhash_ALG_ARGON2ID13), 0);
  const PasswordCheck old_cost = check_password(cheaper, "pw");
  EXPECT_TRUE(old_cost.matches);
  EXPECT_TRUE(is_password_hash(old_cost.new_hash));
  EXPECT_TRUE(check_password(old_cost.new_hash, "pw").matches);
  EXPECT_TRUE(check_password(old_cost.new_hash, "pw").new_hash.empty());
}

TEST(UserDbOpenTest, APathThatCannotBeOpenedFails) {
  TempDir dir;
  UserDb db;
  EXPECT_FALSE(db.open((dir.path() / "missing" / "data.db").c_str(), kAdminDigest));
  EXPECT_FALSE(check_login(db, "admin", kAdminDigest));
  std::filesystem::create_directory(dir.path() / "data.db");
  UserDb on_directory;
  EXPECT_FALSE(on_directory.open((dir.path() / "data.db").c_str(), kAdminDigest));
}

TEST(UserDbOpenTest, AFileThatIsNotADatabaseFailsToOpenAndIsLeftAsItWas) {
  TempDir dir;
  const auto file = dir.path() / "data.db";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 64; ++i) out << "this is not a database file. ";
  }
  UserDb db;
  EXPECT_FALSE(db.open(file.c_str(), kAdminDigest));
  EXPECT_FALSE(check_login(db, "admin", kAdminDigest));
  EXPECT_FALSE(save_user(db, "bob", "pw"));
  EXPECT_NE(db.delete_user("bob"), AccountChange::done);
  EXPECT_EQ(db.user_status("admin"), std::nullopt);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 29),
            "this is not a database file. ");
}

TEST(UserDbOpenTest, ANewStoreIsReadableByItsOwnerOnly) {
  TempDir dir;
  const auto file = dir.path() / "data.db";
  UserDb db;
  ASSERT_TRUE(db.open(file.c_str(), kAdminDigest));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(UserDbRowsTest, SavingUpdatesInPlaceDeletesReportAndSearchIsLiteral) {
  TempDir dir;
  const auto file = dir.path() / "data.db";
  UserDb db;
  ASSERT_TRUE(db.open(file.c_str(), kAdminDigest));
  for (const char* name : {"zed", "a_b", "axb", "50%", "5\\0"})
    ASSERT_TRUE(save_user(db, name, "pw"));
  const auto names_of = [&](const char* part) {
    std::vector<std::string> names;
    for (const UserRow& row : db.search(std::string(part), 0, 0).rows) names.push_back(row.name);
    return names;
  };
  const std::vector<std::string> before = names_of("");
  ASSERT_TRUE(save_user(db, "zed", "new"));
  EXPECT_EQ(names_of(""), before);  // the row kept its place
  EXPECT_TRUE(check_login(db, "zed", "new"));
  EXPECT_EQ(names_of("_"), (std::vector<std::string>{"a_b"}));
  EXPECT_EQ(names_of("%"), (std::vector<std::string>{"50%"}));
  EXPECT_EQ(names_of("\\"), (std::vector<std::string>{"5\\0"}));
  EXPECT_EQ(db.name_like("ZED"), "zed");
  EXPECT_EQ(db.name_like("ADMIN"), "admin");
  EXPECT_EQ(db.name_like("nobody"), std::nullopt);
  EXPECT_EQ(db.delete_user("axb"), AccountChange::done);
  EXPECT_NE(db.delete_user("axb"), AccountChange::done);    // nothing left to delete
  EXPECT_NE(db.delete_user("admin"), AccountChange::done);  // administrators stay
  EXPECT_NE(db.delete_user("ZED"), AccountChange::done);    // names are exact here
}

TEST(UserNameRuleTest, ValidUtf8WithoutControlsOrCommas) {
  const struct {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"bob", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"a b", true},
      {"it's \"x\"", true},
      {"", false},
      {"a,b", false},
      {"a\rb", false},
      {"a\nb", false},
      {"\x01", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // C1 NEL
      {"\xff\xfe", false},
      {"\xc3", false},
      {"\xc0\xaf", false},  // overlong
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\x80", false},
      {std::string_view("a\0b", 3), false},
      // Blanks at either end, other white space, invisible and direction characters.
      {"admin ", false},
      {" admin", false},
      {"admin\xc2\xa0", false},      // NBSP
      {"ad\xe2\x80\x8bmin", false},  // zero width space
      {"\xe2\x80\xae"
       "admin",
       false},                       // right-to-left override
      {"ad\xe2\x81\xa6min", false},  // left-to-right isolate
      {"a\xe3\x80\x80"
       "b",
       false},  // ideographic space
      {"a\xc2\xad"
       "b",
       false},  // soft hyphen
      {"a\xef\xbb\xbf"
       "b",
       false},  // zero width no-break space
      {"\xd0\xb0"
       "dmin",
       true},  // valid alone; refused beside "admin" as a look-alike
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_user_name(c.name), c.valid) << c.name;
}

TEST(UserNameRuleTest, LookAlikesShareTheirSkeleton) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool alike;
  } cases[] = {
      {"admin", "Admin", true},
      {"admin",
       "\xd0\xb0"
       "dmin",
       true},  // Cyrillic a
      {"admin",
       "\xef\xbd\x81"
       "dmin",
       true},  // full-width a
      {"admin",
       "\xef\xbc\xa1"
       "DMIN",
       true},                     // full-width A, upper case
      {"admin", "adrnin", true},  // r n next to each other read as m
      {"paypal", "p\xd0\xb0yp\xd0\xb0l", true},
      {"\xc3\xa9t\xc3\xa9", "e\xcc\x81te\xcc\x81", true},  // composed and combining accents
      {"stra\xc3\x9f"
       "e",
       "STRASSE", true},                                   // sharp s folds to ss
      {"\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1", true},  // a Hangul syllable and its jamo
      {"admin", "admins", false},
      {"admin", "adnim", false},
      {"bob", "rob", false},
      {"\xc3\xa9t\xc3\xa9", "ete", false},  // accents count
      {"\xea\xb0\x80", "\xea\xb0\x81", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_name_skeleton(c.a) == user_name_skeleton(c.b), c.alike) << c.a << " / " << c.b;
  }
}

TEST(SqlLayerTest, NullTextIsEmptyAndExecuteRefusesARow) {
  TempDir dir;
  SqlConnection connection;
  ASSERT_TRUE(connection.open((dir.path() / "x.db").c_str()));
  SqlStatement statement(&connection);
  ASSERT_TRUE(statement.prepare("SELECT NULL, 7"));
  auto cursor = statement.cursor();
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->column_text(0), "");
  EXPECT_EQ(cursor->column_int(1), 7);
  EXPECT_FALSE(cursor->next());
  ASSERT_TRUE(statement.prepare("SELECT 1"));
  EXPECT_FALSE(statement.execute());
  EXPECT_FALSE(statement.prepare("SELECT FROM nothing"));
  EXPECT_FALSE(statement.cursor()->next());
}

}  // namespace
