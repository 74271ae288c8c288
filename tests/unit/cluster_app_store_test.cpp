// Start-up stops at the user store: a data.db that cannot be opened, or a first administrator
// digest that is not 32 lowercase hexadecimal digits, prints one line and starts no web server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/cluster_app.h"
#include "tests/support/test_support.h"

using namespace veltrane;

namespace {

using testing_support::TcpClient;
using testing_support::TempDir;

// One row: how data.db is prepared, the value put in the digest variable when one is given, and
// the exact stdout line start-up must print.
struct StoreFailureCase {
  const char* name;
  bool data_db_is_directory;
  const char* data_db_bytes;  // written to data.db first; nullptr: no file
  std::optional<std::string> digest_env;
  const char* line;
};

// A data.db that is a folder and one full of bytes that are not a database give the same line. An
// upper-case digest, a sixteen-digit digest and a set but empty variable all give the digest line.
const StoreFailureCase kCases[] = {
    {"data.db is a directory", true, nullptr, std::nullopt, " open database data.dbfailed.\n"},
    {"data.db is not a database", false, "\x8f\x01random bytes, not a database\x00\xff\x13",
     std::nullopt, " open database data.dbfailed.\n"},
    {"digest in upper case", false, nullptr, "21232F297A57A5A743894A0E4A801FC3",
     "VELTRANE_FIRST_ADMIN_DIGEST must be 32 lowercase hexadecimal digits (the MD5 digest of the "
     "first administrator's password); start-up stopped.\n"},
    {"digest too short", false, nullptr, "21232f297a57a5a7",
     "VELTRANE_FIRST_ADMIN_DIGEST must be 32 lowercase hexadecimal digits (the MD5 digest of the "
     "first administrator's password); start-up stopped.\n"},
    {"digest set but empty", false, nullptr, "",
     "VELTRANE_FIRST_ADMIN_DIGEST must be 32 lowercase hexadecimal digits (the MD5 digest of the "
     "first administrator's password); start-up stopped.\n"},
};

TEST(ClusterAppStoreTest, StartFailsWithTheLineAndNoWebThread) {
  const auto previous_dir = std::filesystem::current_path();
  // Each case gets its own folder as the working directory, and data.db is prepared there.
  for (const StoreFailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.data_db_is_directory) std::filesystem::create_directory(dir.path() / "data.db");
    if (c.data_db_bytes != nullptr) {
      std::ofstream out(dir.path() / "data.db", std::ios::binary);
      // Streaming a const char* stops at its first NUL, so only the bytes before the \x00 are
      // written, a hundred times over.
      for (int i = 0; i < 100; ++i) out << c.data_db_bytes;
    }
    if (c.digest_env) setenv("VELTRANE_FIRST_ADMIN_DIGEST", c.digest_env->c_str(), 1);
    std::filesystem::current_path(dir.path());
    // The web port is kept so that a connection to it can show that nothing listens after a failed
    // start.
    const int http_port = testing_support::free_port();

    testing::internal::CaptureStdout();
    bool started = true;
    {
      // The app lives in its own scope, so it is stopped and destroyed before the captured output
      // is read.
      ClusterApp app;
      started = app.start(static_cast<std::uint16_t>(http_port),
                          static_cast<std::uint16_t>(testing_support::free_port()), "c", "", "");
      EXPECT_FALSE(TcpClient(http_port).connected());
      app.stop();
    }
    const std::string output = testing::internal::GetCapturedStdout();
    // The working directory and the variable are restored before the checks and before dir goes
    // away at the end of the iteration, so a case with no digest sees none.
    std::filesystem::current_path(previous_dir);
    unsetenv("VELTRANE_FIRST_ADMIN_DIGEST");

    EXPECT_FALSE(started);
    EXPECT_EQ(output, c.line);
    // data.db exists only where the case itself made it, so a failed start leaves no database file
    // behind.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "data.db"),
              c.data_db_is_directory || c.data_db_bytes != nullptr);
  }
}

}  // namespace
