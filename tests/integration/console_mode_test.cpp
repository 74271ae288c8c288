// The entry point as a user meets it: banner, usage line and exit codes, the console wait
// (input, end of input, SIGINT, SIGTERM), a taken HTTP port, and the quiet run without -d.
// ctest labels: threads
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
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

// The executable in console mode in dir on free ports (new ones while one was taken before it
// bound it), once it printed its web server's line; sets http_port.
std::unique_ptr<ChildProcess> start_console(const TempDir& dir, int& http_port) {
  std::unique_ptr<ChildProcess> process;
  EXPECT_TRUE(start_on_free_ports([&] {
    http_port = free_port();
    process = std::make_unique<ChildProcess>(console_args(http_port, free_port()), dir.path());
    return started_by(*process, web_line(http_port));
  })) << process->output();
  return process;
}

// The executable run to its end as argv_for(http_port, mqtt_port) gives it (with its input
// closed, say), again on new ports while one was taken; its output, and http_port set.
std::string run_console(const TempDir& dir, int& http_port,
                        const std::function<std::vector<std::string>(int, int)>& argv_for,
                        bool close_input) {
  std::string out;
  start_on_free_ports([&] {
    http_port = free_port();
    ChildProcess process(argv_for(http_port, free_port()), dir.path());
    if (close_input) process.close_stdin();
    EXPECT_EQ(process.wait_exit(30s), 0) << process.output();
    out = process.output();
    return hub_port_taken(out) ? Started::port_taken : Started::yes;
  });
  return out;
}

TEST(ConsoleMode, BannerThenStartThenStopOnConsoleInput) {
  TempDir dir;
  int http_port = 0;
  const auto started = start_console(dir, http_port);
  ChildProcess& process = *started;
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
    int http_port = 0;
    const std::string out = run_console(dir, http_port, console_args, true);
    EXPECT_NE(out.find(web_line(http_port)), std::string::npos) << out;
  }
  {
    TempDir dir;
    int http_port = 0;
    const std::string out = run_console(
        dir, http_port,
        [](int http, int mqtt) {
          std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" </dev/null", "sh"};
          const auto args = console_args(http, mqtt);
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        },
        false);
    EXPECT_NE(out.find(web_line(http_port)), std::string::npos) << out;
  }
}

TEST(ConsoleMode, SigintAndSigtermStopCleanly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    int http_port = 0;
    const auto started = start_console(dir, http_port);
    ChildProcess& process = *started;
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
  PortHolder blocker(http_port);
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
