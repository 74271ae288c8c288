// Service mode on Linux: the real executable, installed with www/ in a temporary folder and
// started without -d, under systemd's notification protocol with a notification socket that the
// test opens itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A datagram socket bound in a temporary folder, where the service sends its notifications.
class NotifySocket {
 public:
  NotifySocket() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const fs::path path = dir_.path() / "notify";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("NotifySocket: bind failed");
    }
    environment_ = "NOTIFY_SOCKET=" + path.string();
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& environment() const { return environment_; }

  // Collects messages until one contains `text` (returned) or the timeout passes (empty).
  std::string wait_for(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (const auto& message : messages_) {
        if (message.find(text) != std::string::npos) return message;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string all_messages() const {
    std::string all;
    for (const auto& message : messages_) all += message + "\n--\n";
    return all;
  }

 private:
  TempDir dir_;
  int fd_;
  std::string environment_;
  std::vector<std::string> messages_;
};

// One installed copy of the program, started without -d from a working folder other than its
// own, as systemd would start it.
class InstalledService {
 public:
  InstalledService(const std::vector<std::string>& extra_env, int http_port)
      : executable_(install_runtime(dir_.path())), http_port_(http_port) {
    fs::create_directory(dir_.path() / "elsewhere");
    started_ = Clock::now();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{executable_.string(), "-h", std::to_string(http_port_), "-m",
                                 std::to_string(free_port())},
        dir_.path() / "elsewhere", extra_env);
  }
  const fs::path& dir() const { return dir_.path(); }
  int http_port() const { return http_port_; }
  Clock::time_point started() const { return started_; }
  ChildProcess& process() { return *process_; }

 private:
  TempDir dir_;
  fs::path executable_;
  int http_port_;
  Clock::time_point started_;
  std::unique_ptr<ChildProcess> process_;
};

TEST(SystemdNotify, ReportsReadyAfterStartAndStopsOnSigtermWithExitCodeZero) {
  // The port is picked free: a start that found it taken meanwhile is made again on a new one.
  std::unique_ptr<NotifySocket> notified;
  std::unique_ptr<InstalledService> installed;
  ASSERT_TRUE(start_on_free_ports([&] {
    notified = std::make_unique<NotifySocket>();
    installed = std::make_unique<InstalledService>(
        std::vector<std::string>{notified->environment()}, free_port());
    if (!notified->wait_for("READY=1").empty()) return Started::yes;
    return hub_port_taken(installed->process().output()) ? Started::port_taken : Started::no;
  })) << installed->process().output();
  NotifySocket& notify = *notified;
  InstalledService& service = *installed;
  EXPECT_GE(Clock::now() - service.started(), 2000ms);  // start's web server survival check
  // The program works in its executable's folder: www/ is found beside it.
  const auto page =
      raw_exchange(service.http_port(),
                   "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.response.rfind("HTTP/1.1 200", 0), 0u) << page.response;
  EXPECT_TRUE(service.process().running());

  service.process().send_signal(SIGTERM);
  const std::string stopping = notify.wait_for("STOPPING=1");
  ASSERT_FALSE(stopping.empty()) << notify.all_messages() << service.process().output();
  EXPECT_NE(stopping.find("STATUS=Stopped on request"), std::string::npos) << stopping;
  EXPECT_EQ(service.process().wait_exit(30s), 0);
  EXPECT_FALSE(TcpClient(service.http_port()).connected());
}

TEST(SystemdNotify, FailedStartReportsStoppingWithoutReadyAndEndsWithZero) {
  NotifySocket notify;
  const int http_port = free_port();
  const PortHolder taken(http_port);
  ASSERT_TRUE(taken.listening());
  InstalledService service({notify.environment()}, http_port);

  const std::string stopping = notify.wait_for("STOPPING=1");
  ASSERT_FALSE(stopping.empty()) << notify.all_messages() << service.process().output();
  EXPECT_NE(stopping.find("STATUS=Stopped: the start failed"), std::string::npos) << stopping;
  EXPECT_EQ(service.process().wait_exit(30s), 0);
  EXPECT_EQ(notify.all_messages().find("READY=1"), std::string::npos) << notify.all_messages();
  EXPECT_TRUE(service.process().wait_for_output("Failed to create listener\n"));
}

TEST(SystemdNotify, WithoutNotificationSocketEndsAtOnceWithNoOutput) {
  // "NOTIFY_SOCKET" alone removes the variable, should the tests themselves run under systemd.
  InstalledService service({"NOTIFY_SOCKET"}, free_port());
  EXPECT_EQ(service.process().wait_exit(10s), 0);
  EXPECT_EQ(service.process().output(), "");
  EXPECT_FALSE(TcpClient(service.http_port()).connected());
}

}  // namespace
