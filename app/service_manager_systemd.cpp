// The service manager on Linux: systemd, through its notification protocol. The process counts
// as started by the service manager when systemd gave it a notification socket (NOTIFY_SOCKET);
// a running report becomes READY=1, a stopped report STOPPING=1 with a STATUS= text saying why,
// and SIGTERM (systemd's stop request, also at system shutdown) reaches the handler as the stop
// control, on the dispatcher's thread, as a Windows control would.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/service_manager.h"

namespace veltrane {

namespace {

// Like GetLastError: one value per thread.
thread_local std::uint32_t last_error_code = 0;

std::string notification_for(const ServiceStatus& status, bool stop_requested) {
  switch (status.current_state) {
    case kServiceRunning:
      return "READY=1\nSTATUS=Running";
    case kServiceStartPending:
      return "STATUS=Starting";
    case kServiceStopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case kServiceStopped:
      return stop_requested ? "STOPPING=1\nSTATUS=Stopped on request (SIGTERM)"
                            : "STOPPING=1\nSTATUS=Stopped: the start failed (see the lines above)";
    default:
      return "STATUS=State " + std::to_string(status.current_state);
  }
}

class SystemdServiceManager final : public ServiceManager {
 public:
  bool start_dispatcher(const char* service_name, ServiceMainFunction service_main) override;
  ServiceStatusHandle register_control_handler(const char* service_name,
                                               ServiceControlHandler handler) override;
  bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) override;
  std::uint32_t last_error() override { return last_error_code; }

 private:
  // Collects SIGTERM and hands it to the handler as the stop control once the service has
  // reported that it accepts stop (so start and stop never overlap); returns once stopped has
  // been reported.
  void dispatch_controls(int signal_fd);

  std::mutex mutex_;
  ServiceControlHandler handler_ = nullptr;
  bool accepts_stop_ = false;    // the last report listed stop among the controls accepted
  bool stop_pending_ = false;    // SIGTERM arrived and has not been handed over yet
  bool stop_delivered_ = false;  // the handler has been given the stop control
  bool stopped_ = false;         // stopped has been reported
  int wake_fd_ = -1;             // written by every report, to wake the dispatcher
};

bool SystemdServiceManager::start_dispatcher(const char*, ServiceMainFunction service_main) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || socket[0] == '\0') {
    last_error_code = ENOTCONN;  // not started by systemd: fail at once, silently
    return false;
  }
  // Blocked before any thread exists, so every thread inherits the mask and SIGTERM stays
  // pending until the signalfd collects it here.
  sigset_t stop_signal;
  sigemptyset(&stop_signal);
  sigaddset(&stop_signal, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signal, nullptr);
  const int signal_fd = signalfd(-1, &stop_signal, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  bool served = false;
  if (signal_fd >= 0 && wake_fd_ >= 0) {
    try {
      std::thread service_thread([service_main] { service_main(0, nullptr); });
      dispatch_controls(signal_fd);
      service_thread.join();
      served = true;
    } catch (const std::system_error& error) {
      last_error_code = static_cast<std::uint32_t>(error.code().value());
    }
  } else {
    last_error_code = static_cast<std::uint32_t>(errno);
  }
  if (signal_fd >= 0) close(signal_fd);
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
  return served;
}

void SystemdServiceManager::dispatch_controls(int signal_fd) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    ServiceControlHandler deliver = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (stop_pending_ && accepts_stop_ && handler_ != nullptr) {
        deliver = handler_;
        stop_pending_ = false;
        stop_delivered_ = true;
      }
    }
    if (deliver != nullptr) {
      deliver(kServiceControlStop);  // unlocked: the handler reports through set_status
      continue;
    }
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        std::lock_guard lock(mutex_);
        stop_pending_ = true;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
    }
  }
}

ServiceStatusHandle SystemdServiceManager::register_control_handler(const char*,
                                                                    ServiceControlHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = handler;
  return this;
}

bool SystemdServiceManager::set_status(ServiceStatusHandle, const ServiceStatus& status) {
  bool stop_requested;
  {
    std::lock_guard lock(mutex_);
    stop_requested = stop_delivered_;
  }
  const int result = sd_notify(0, notification_for(status, stop_requested).c_str());
  {
    std::lock_guard lock(mutex_);
    accepts_stop_ = (status.controls_accepted & kServiceAcceptStop) != 0;
    if (status.current_state == kServiceStopped) stopped_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  if (result > 0) return true;
  last_error_code = static_cast<std::uint32_t>(result < 0 ? -result : ENOTCONN);
  return false;
}

}  // namespace

ServiceManager& platform_service_manager() {
  static SystemdServiceManager manager;
  return manager;
}

}  // namespace veltrane
