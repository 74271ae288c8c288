// The four operations of a platform service manager that the service host needs: run the
// dispatcher, register the control handler, report a status, fetch the last error. The host
// logic (service_context) is written once against this interface; each platform implements it
// in its own file (Windows service control manager, systemd on Linux), and the tests use a
// recording stand-in. Platform-free: nothing here includes a system header.
#pragma once

#include <cstdint>

namespace veltrane {

// The status record, field for field what the Windows service manager takes.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// The Windows values of the record's fields and of the control codes.
inline constexpr std::uint32_t kServiceWin32 = 0x30;  // own process | shared process
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 2;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kNoError = 0;

// The handle that registering the handler gives and that every report names.
using ServiceStatusHandle = void*;
// The service's main function; its arguments come from the service manager and may be empty.
using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
// The control handler, called with the control code.
using ServiceControlHandler = void (*)(std::uint32_t control);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Connects the process to the service manager and serves the one service `service_name`:
  // runs `service_main` on a thread of its own when the service is started, calls the
  // registered handler on the calling thread, and returns once the service has reported that it
  // stopped. Fails at once (false) when the process was not started by the service manager.
  virtual bool start_dispatcher(const char* service_name, ServiceMainFunction service_main) = 0;
  // Registers `handler` for `service_name`; the handle for reports (null on failure).
  virtual ServiceStatusHandle register_control_handler(const char* service_name,
                                                       ServiceControlHandler handler) = 0;
  // Reports the status record; false when the report failed.
  virtual bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
  // The error code of the last failed operation on the calling thread.
  virtual std::uint32_t last_error() = 0;
};

// The service manager of the platform the program was built for (one per process).
ServiceManager& platform_service_manager();

}  // namespace veltrane
