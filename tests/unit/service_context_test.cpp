// The service host logic against a recording stand-in for the service manager, with the real
// ClusterApp on free loopback ports in a temporary folder (its data.db goes there).
#include "app/service_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

using namespace veltrane;

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Plays the service manager. When `connected`, start_dispatcher runs service_main on a thread of
// its own, hands the controls the test queues to the registered handler on the thread that
// called it, and returns once stopped has been reported and no queued control is left;
// otherwise it fails at once, as outside the service manager. Every call is recorded.
class RecordingServiceManager final : public ServiceManager {
 public:
  struct Report {
    ServiceStatusHandle handle;
    ServiceStatus status;
    Clock::time_point at;
  };
  static inline int handle_target = 0;
  static constexpr ServiceStatusHandle kHandle = &handle_target;

  bool connected = true;
  int failing_reports = 0;  // this many reports fail before they start to succeed
  // Runs inside set_status, at the moment the report is made.
  std::function<void(const ServiceStatus&)> on_report;

  bool start_dispatcher(const char* service_name, ServiceMainFunction service_main) override {
    {
      std::lock_guard lock(mutex_);
      dispatcher_names_.emplace_back(service_name);
    }
    if (!connected) return false;
    std::thread service_thread([&] {
      {
        std::lock_guard lock(mutex_);
        service_main_began_ = Clock::now();
      }
      service_main(0, nullptr);
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !controls_.empty() || stopped_reported_; });
      if (controls_.empty()) break;
      const std::uint32_t control = controls_.front();
      controls_.pop_front();
      const ServiceControlHandler handler = handler_;
      lock.unlock();
      handler(control);
      lock.lock();
      ++controls_handled_;
      changed_.notify_all();
    }
    lock.unlock();
    service_thread.join();
    return true;
  }

  ServiceStatusHandle register_control_handler(const char* service_name,
                                               ServiceControlHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_names_.emplace_back(service_name);
    handler_ = handler;
    return kHandle;
  }

  bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) override {
    if (on_report) on_report(status);
    std::lock_guard lock(mutex_);
    reports_.push_back({handle, status, Clock::now()});
    changed_.notify_all();
    if (failing_reports > 0) {
      --failing_reports;
      return false;
    }
    if (status.current_state == kServiceStopped) stopped_reported_ = true;
    return true;
  }

  std::uint32_t last_error() override {
    std::lock_guard lock(mutex_);
    ++last_error_calls_;
    changed_.notify_all();
    return 5;
  }

  // The test's side.
  void deliver(std::initializer_list<std::uint32_t> controls) {
    std::lock_guard lock(mutex_);
    controls_.insert(controls_.end(), controls);
    changed_.notify_all();
  }
  bool wait_for_reports(std::size_t count) {
    return wait([&] { return reports_.size() >= count; });
  }
  bool wait_for_last_error_calls(int count) {
    return wait([&] { return last_error_calls_ >= count; });
  }
  bool wait_for_controls_handled(int count) {
    return wait([&] { return controls_handled_ >= count; });
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> dispatcher_names() const {
    std::lock_guard lock(mutex_);
    return dispatcher_names_;
  }
  std::vector<std::string> handler_names() const {
    std::lock_guard lock(mutex_);
    return handler_names_;
  }
  Clock::time_point service_main_began() const {
    std::lock_guard lock(mutex_);
    return service_main_began_;
  }
  int last_error_calls() const {
    std::lock_guard lock(mutex_);
    return last_error_calls_;
  }

 private:
  bool wait(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, condition);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> dispatcher_names_;
  std::vector<std::string> handler_names_;
  ServiceControlHandler handler_ = nullptr;
  std::deque<std::uint32_t> controls_;
  int controls_handled_ = 0;
  std::vector<Report> reports_;
  bool stopped_reported_ = false;
  Clock::time_point service_main_began_;
  int last_error_calls_ = 0;
};

bool same_record(const ServiceStatus& a, const ServiceStatus& b) {
  return a.service_type == b.service_type && a.current_state == b.current_state &&
         a.controls_accepted == b.controls_accepted && a.win32_exit_code == b.win32_exit_code &&
         a.service_specific_exit_code == b.service_specific_exit_code &&
         a.check_point == b.check_point && a.wait_hint == b.wait_hint;
}

ServiceStatus record(std::uint32_t state, std::uint32_t wait_hint) {
  ServiceStatus s;
  s.service_type = 0x30;
  s.current_state = state;
  s.controls_accepted = 7;
  s.wait_hint = wait_hint;
  return s;
}

std::string describe(const ServiceStatus& s) {
  return "type " + std::to_string(s.service_type) + " state " + std::to_string(s.current_state) +
         " controls " + std::to_string(s.controls_accepted) + " exit " +
         std::to_string(s.win32_exit_code) + "/" + std::to_string(s.service_specific_exit_code) +
         " check point " + std::to_string(s.check_point) + " wait hint " +
         std::to_string(s.wait_hint);
}

#define EXPECT_RECORD(expected, actual) \
  EXPECT_TRUE(same_record(expected, actual)) << describe(actual)

class ServiceContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_dir_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    // A test that failed half-way still ends its dispatcher and its application.
    if (dispatcher_.valid()) {
      manager_.deliver({kServiceControlStop});
      dispatcher_.wait_for(30s);
    }
    context_.reset();
    fs::current_path(previous_dir_);
  }

  // ServiceContext::run on a thread of its own, the process's main thread in the real program.
  void run_service() {
    dispatcher_ = std::async(std::launch::async, [this] {
      context_->run(static_cast<std::uint16_t>(http_port_), static_cast<std::uint16_t>(mqtt_port_),
                    "hub", "", "");
    });
  }
  bool run_returned() { return dispatcher_.wait_for(30s) == std::future_status::ready; }

  TempDir dir_;
  fs::path previous_dir_;
  const int http_port_ = free_port();
  const int mqtt_port_ = free_port();
  RecordingServiceManager manager_;
  std::unique_ptr<ServiceContext> context_ = std::make_unique<ServiceContext>(manager_);
  std::future<void> dispatcher_;
};

TEST_F(ServiceContextTest, ReportsRunningAfterStartIgnoresOtherControlsAndStopsOnStop) {
  std::atomic<bool> served_when_running{false};
  manager_.on_report = [&](const ServiceStatus& status) {
    if (status.current_state == kServiceRunning) {
      served_when_running = TcpClient(http_port_).connected();
    }
  };
  run_service();
  ASSERT_TRUE(manager_.wait_for_reports(1));
  {
    const auto running = manager_.reports().at(0);
    EXPECT_RECORD(record(kServiceRunning, 9000), running.status);
    EXPECT_EQ(running.handle, RecordingServiceManager::kHandle);
    // Start has returned (the web server answers) and took its 2000 ms survival check.
    EXPECT_TRUE(served_when_running);
    EXPECT_GE(running.at - manager_.service_main_began(), 2000ms);
  }
  EXPECT_EQ(manager_.dispatcher_names(), std::vector<std::string>{"VeltraneService"});
  EXPECT_EQ(manager_.handler_names(), std::vector<std::string>{"VeltraneService"});

  // Pause and continue are listed as accepted, yet they, interrogate and an unknown control
  // change nothing and report nothing.
  manager_.deliver(
      {kServiceControlPause, kServiceControlContinue, kServiceControlInterrogate, 200});
  ASSERT_TRUE(manager_.wait_for_controls_handled(4));
  EXPECT_EQ(manager_.reports().size(), 1u);
  EXPECT_TRUE(TcpClient(http_port_).connected());

  // A stop stops the application; a second stop finds none and only reports stopped again.
  manager_.deliver({kServiceControlStop, kServiceControlStop});
  ASSERT_TRUE(run_returned());
  const auto reports = manager_.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_RECORD(record(kServiceStopped, 0), reports[1].status);
  EXPECT_RECORD(record(kServiceStopped, 0), reports[2].status);
  EXPECT_FALSE(TcpClient(http_port_).connected());
  EXPECT_FALSE(TcpClient(mqtt_port_).connected());
  EXPECT_EQ(manager_.last_error_calls(), 0);
}

TEST_F(ServiceContextTest, ShutdownStopsLikeStopAndAFailedReportOnlyFetchesTheError) {
  manager_.failing_reports = 1;  // the running report fails
  run_service();
  ASSERT_TRUE(manager_.wait_for_reports(1));
  EXPECT_RECORD(record(kServiceRunning, 9000), manager_.reports().at(0).status);
  EXPECT_TRUE(manager_.wait_for_last_error_calls(1));
  EXPECT_TRUE(TcpClient(http_port_).connected());

  manager_.deliver({kServiceControlShutdown});
  ASSERT_TRUE(run_returned());
  const auto reports = manager_.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_RECORD(record(kServiceStopped, 0), reports[1].status);
  EXPECT_EQ(manager_.last_error_calls(), 1);
  EXPECT_FALSE(TcpClient(http_port_).connected());
}

TEST_F(ServiceContextTest, FailedStartIsReportedAsStoppedWithExitCodeZero) {
  const PortHolder taken(http_port_);
  ASSERT_TRUE(taken.listening());
  run_service();
  // Nobody sends a control: the stopped report alone ends the dispatcher.
  ASSERT_TRUE(run_returned());
  const auto reports = manager_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_RECORD(record(kServiceStopped, 9000), reports[0].status);
  EXPECT_FALSE(TcpClient(mqtt_port_).connected());  // start ended before the broker
}

TEST_F(ServiceContextTest, OutsideTheServiceManagerRunReturnsAtOnceWithCutCopies) {
  manager_.connected = false;
  const std::string user_name(30, 'u');
  const std::string password(60, 'p');
  const std::string client_id(60, 'c');
  context_->run(8080, 1884, client_id.c_str(), user_name.c_str(), password.c_str());

  EXPECT_EQ(manager_.dispatcher_names(), std::vector<std::string>{"VeltraneService"});
  EXPECT_TRUE(manager_.handler_names().empty());  // service_main never ran
  EXPECT_TRUE(manager_.reports().empty());
  EXPECT_EQ(context_->http_port(), 8080);
  EXPECT_EQ(context_->mqtt_port(), 1884);
  EXPECT_EQ(std::string(context_->user_name()), user_name.substr(0, 20));
  EXPECT_EQ(std::string(context_->password()), password.substr(0, 50));
  EXPECT_EQ(std::string(context_->client_id()), client_id.substr(0, 50));
}

}  // namespace
