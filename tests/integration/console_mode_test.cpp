// The entry point as a user meets it: banner, usage line and exit codes, the console wait
// (input, end of input, SIGINT, SIGTERM), a taken HTTP port, and the quiet run without -d.
// ctest labels: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const std::string kUsage =
    "Usage: VeltraneCluster [-h <http-port default=10000>] [-m <mqtt-port default=1883>] "
    "[-i <mqtt-clientid>] [-u <username> <password>]\n";

std::vector<std::string> console_args(int http_port, int mqtt_port) {
  return {VELTRANE_EXECUTABLE,       "-d", "-h",
          std::to_string(http_port), "-m", std::to_string(mqtt_port)};
}

std::string web_line(int http_port) {
  return "Starting web server on port " + std::to_string(http_port) + "\n";
}

// A socket listening on 127.0.0.1:port for as long as it lives.
class PortBlocker {
 public:
  explicit PortBlocker(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
  }
  ~PortBlocker() { close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST(ConsoleMode, BannerThenStartThenStopOnConsoleInput) {
  TempDir dir;
  const int http_port = free_port();
  ChildProcess process(console_args(http_port, free_port()), dir.path());
  ASSERT_TRUE(process.wait_for_output(web_line(http_port)));
  const std::string out = process.output();
  // The banner is exactly two lines, the second "Website:" followed directly by an address.
  const auto first_end = out.find('\n');
  const auto second_end = out.find('\n', first_end + 1);
  ASSERT_NE(second_end, std::string::npos);
  EXPECT_EQ(out.substr(0, first_end + 1), "Veltrane Cluster\n");
  const std::string website = out.substr(first_end + 1, second_end - first_end);
  EXPECT_EQ(website.rfind("Website:", 0), 0u) << website;
  EXPECT_GT(website.size(), std::string("Website:\n").size());
  EXPECT_NE(website[8], ' ');
  EXPECT_TRUE(TcpClient(http_port).connected());

  process.write_stdin("\n");
  EXPECT_EQ(process.wait_exit(30s), 0);
  EXPECT_FALSE(TcpClient(http_port).connected());
}

TEST(ConsoleMode, UsageLineExitsWith255AndNoBanner) {
  const std::vector<std::vector<std::string>> cases = {
      {"-?"}, {"-d", "-?"}, {"-h", "80", "-m", "1884", "-?"}, {"-?", "-d"}};
  for (const auto& args : cases) {
    TempDir dir;
    std::vector<std::string> argv = {VELTRANE_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv, dir.path());
    EXPECT_EQ(process.wait_exit(10s), 255) << args.size();
    // The pipe may still hold output when the exit is seen.
    EXPECT_TRUE(process.wait_for_output(kUsage, 5s));
    EXPECT_EQ(process.output(), kUsage);
  }
}

TEST(ConsoleMode, StandardInputAtItsEndStartsAndStopsAgain) {
  // A closed pipe, and /dev/null through the shell.
  {
    TempDir dir;
    const int http_port = free_port();
    ChildProcess process(console_args(http_port, free_port()), dir.path());
    process.close_stdin();
    EXPECT_EQ(process.wait_exit(30s), 0);
    EXPECT_NE(process.output().find(web_line(http_port)), std::string::npos) << process.output();
  }
  {
    TempDir dir;
    const int http_port = free_port();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" </dev/null", "sh"};
    const auto args = console_args(http_port, free_port());
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv, dir.path());
    EXPECT_EQ(process.wait_exit(30s), 0);
    EXPECT_NE(process.output().find(web_line(http_port)), std::string::npos) << process.output();
  }
}

TEST(ConsoleMode, SigintAndSigtermStopCleanly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    const int http_port = free_port();
    ChildProcess process(console_args(http_port, free_port()), dir.path());
    ASSERT_TRUE(process.wait_for_output(web_line(http_port))) << signal;
    process.send_signal(signal);
    EXPECT_EQ(process.wait_exit(30s), 0) << signal;
    EXPECT_FALSE(TcpClient(http_port).connected()) << signal;
  }
  // A signal that comes while start is still running is kept until the wait.
  TempDir dir;
  ChildProcess process(console_args(free_port(), free_port()), dir.path());
  ASSERT_TRUE(process.wait_for_output("Veltrane Cluster\n"));
  process.send_signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(30s), 0);
}

TEST(ConsoleMode, TakenHttpPortFailsTheListenerAndStartsNoBroker) {
  TempDir dir;
  const int http_port = free_port();
  const int mqtt_port = free_port();
  PortBlocker blocker(http_port);
  ASSERT_TRUE(blocker.listening());
  ChildProcess process(console_args(http_port, mqtt_port), dir.path());
  ASSERT_TRUE(process.wait_for_output("Failed to create listener\n")) << process.output();
  // start has returned false; the program waits for the console without a broker.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(process.running());
  EXPECT_EQ(process.output().find("Starting web server"), std::string::npos);
  EXPECT_EQ(process.output().find("MQTT broker"), std::string::npos);
  EXPECT_FALSE(TcpClient(mqtt_port).connected());
  process.write_stdin("\n");
  EXPECT_EQ(process.wait_exit(30s), 0);
}

TEST(ServiceModeOutsideAServiceManager, EndsAtOnceWithoutOutput) {
  TempDir dir;
  const int http_port = free_port();
  ChildProcess process(
      {VELTRANE_EXECUTABLE, "-h", std::to_string(http_port), "-m", std::to_string(free_port())},
      dir.path());
  EXPECT_EQ(process.wait_exit(10s), 0);
  std::this_thread::sleep_for(200ms);  // let the pipe drain
  EXPECT_EQ(process.output(), "");
  EXPECT_FALSE(TcpClient(http_port).connected());
}

}  // namespace
