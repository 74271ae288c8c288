// Where settings come from: the real executable in console mode, started in a folder of its own,
// with veltrane.conf in that folder, with VELTRANE_CONFIG naming a file elsewhere, or naming a
// file that is not there; data_dir and www_dir move data.db and the front end, and the command
// line's ports keep their meaning; an unknown key or a bad value stops start-up before anything
// opens. Runs on the test's main thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Case {
  const char* name;
  // Files to write under the test's folder ("<root>" in a text becomes that folder).
  std::vector<std::pair<std::string, std::string>> files;
  // VELTRANE_CONFIG relative to the test's folder; empty: not set.
  std::string config;
  // Where data.db must appear and which index.html must be served (relative to the folder);
  // empty expected_db: start-up must stop with stop_line.
  std::string expected_db;
  std::string expected_index;
  std::string stop_line;
};

std::string with_root(std::string text, const fs::path& root) {
  for (std::size_t at; (at = text.find("<root>")) != std::string::npos;) {
    text.replace(at, 6, root.string());
  }
  return text;
}

// The executable in console mode in root/run, on free ports: a new pair while a port was taken
// in between.
std::unique_ptr<ChildProcess> start(const fs::path& root, const std::vector<std::string>& env,
                                    int& http_port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    http_port = free_port();
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELTRANE_EXECUTABLE, "-d", "-h", std::to_string(http_port), "-m",
                                 std::to_string(free_port())},
        root / "run", env);
    wait_until(
        [&] {
          const auto out = child->output();
          return out.find("MQTT broker started on") != std::string::npos ||
                 out.find("start-up stopped") != std::string::npos || !child->running();
        },
        60s);
    if (child->output().find("Failed to create") == std::string::npos) return child;
    child->close_stdin();
    child->wait_exit(30s);
  }
  return nullptr;
}

TEST(SettingsSources, FileEnvironmentAndCommandLine) {
  const std::vector<Case> cases = {
      {"veltrane.conf in the working folder, the working folder's own www/",
       {{"run/veltrane.conf", "data_dir = <root>/data\n"}, {"run/www/index.html", "run www"}},
       "",
       "data/data.db",
       "run/www/index.html",
       ""},
      {"no file at all: data.db and www/ in the working folder",
       {{"run/www/index.html", "run www"}},
       "",
       "run/data.db",
       "run/www/index.html",
       ""},
      {"VELTRANE_CONFIG wins over the working folder's file",
       {{"run/veltrane.conf", "data_dir = <root>/ignored\n"},
        {"etc/hub.conf", "data_dir = <root>/var\nwww_dir = <root>/share/www\n"},
        {"share/www/index.html", "shared www"}},
       "etc/hub.conf",
       "var/data.db",
       "share/www/index.html",
       ""},
      {"VELTRANE_CONFIG naming a missing file stops start-up",
       {{"run/veltrane.conf", "data_dir = <root>/ignored\n"}},
       "etc/missing.conf",
       "",
       "",
       "Settings file <root>/etc/missing.conf (named by VELTRANE_CONFIG) cannot be read; "
       "start-up stopped."},
      {"a key the hub does not know stops start-up at once",
       {{"run/veltrane.conf", "data_dir = <root>/data\nmqtt_max_clients = 5\n"}},
       "",
       "",
       "",
       "Setting mqtt_max_clients (from veltrane.conf) is not known; start-up stopped."},
      {"a value out of its range stops start-up at once",
       {{"etc/hub.conf", "https_port = 99999\n"}},
       "etc/hub.conf",
       "",
       "",
       "Setting https_port = \"99999\" is not a whole number from 0 to 65535; start-up stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path& root = dir.path();
    fs::create_directories(root / "run");
    fs::create_directories(root / "data");
    fs::create_directories(root / "var");
    for (const auto& [path, text] : c.files) write_file(root / path, with_root(text, root));
    std::vector<std::string> env = {std::string("VELTRANE_FIRST_ADMIN_DIGEST=") + kTestAdminDigest,
                                    "VELTRANE_CONFIG", "VELTRANE_DATA_DIR", "VELTRANE_WWW_DIR"};
    if (!c.config.empty()) env.push_back("VELTRANE_CONFIG=" + (root / c.config).string());
    int http_port = 0;
    auto child = start(root, env, http_port);
    ASSERT_TRUE(child) << "no free port pair in five attempts";
    if (c.expected_db.empty()) {
      // Start-up stopped; console mode still ends on its input, with 0.
      const std::string line = with_root(c.stop_line, root);
      EXPECT_TRUE(child->wait_for_output(line + "\n", 30s)) << child->output();
      child->write_stdin("\n");
      EXPECT_EQ(child->wait_exit(30s), 0);
      EXPECT_EQ(child->output().find("Starting web server"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return TcpClient(http_port).connected(); }, 20s))
        << child->output();
    // The command line's port is the one that serves.
    const RawExchange page =
        raw_exchange(http_port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::ifstream expected_file(root / c.expected_index);
    const std::string expected((std::istreambuf_iterator<char>(expected_file)),
                               std::istreambuf_iterator<char>());
    EXPECT_NE(page.response.find("200 OK"), std::string::npos) << page.response;
    EXPECT_EQ(page.response.substr(page.response.size() - expected.size()), expected);
    EXPECT_TRUE(fs::exists(root / c.expected_db)) << child->output();
    child->write_stdin("\n");
    EXPECT_EQ(child->wait_exit(30s), 0);
    EXPECT_EQ(child->output().find("is not known"), std::string::npos) << child->output();
  }
}

}  // namespace
