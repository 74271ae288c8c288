// The service manager on Windows: the service control manager's own API. The service manager
// calls back through WINAPI functions without a context, so the two callbacks of the host are
// kept here and reached through small trampolines; one service per process.
#include <windows.h>

#include <cstdint>

#include "app/service_manager.h"

namespace veltrane {

namespace {

ServiceMainFunction registered_service_main = nullptr;
ServiceControlHandler registered_handler = nullptr;

void WINAPI service_main_entry(DWORD argc, LPSTR* argv) {
  if (registered_service_main != nullptr) registered_service_main(argc, argv);
}

void WINAPI control_handler_entry(DWORD control) {
  if (registered_handler != nullptr) registered_handler(control);
}

class Win32ServiceManager final : public ServiceManager {
 public:
  bool start_dispatcher(const char* service_name, ServiceMainFunction service_main) override {
    registered_service_main = service_main;
    // Two entries: the service, then the empty entry that ends the table.
    SERVICE_TABLE_ENTRYA table[2] = {};
    table[0].lpServiceName = const_cast<LPSTR>(service_name);
    table[0].lpServiceProc = &service_main_entry;
    return StartServiceCtrlDispatcherA(table) != FALSE;
  }

  ServiceStatusHandle register_control_handler(const char* service_name,
                                               ServiceControlHandler handler) override {
    registered_handler = handler;
    return RegisterServiceCtrlHandlerA(service_name, &control_handler_entry);
  }

  bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS record = {};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint;
    return SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &record) != FALSE;
  }

  std::uint32_t last_error() override { return GetLastError(); }
};

// The portable constants are the documented Windows values; keep them so.
static_assert(kServiceWin32 == SERVICE_WIN32);
static_assert(kServiceStopped == SERVICE_STOPPED && kServiceRunning == SERVICE_RUNNING);
static_assert(kServiceStartPending == SERVICE_START_PENDING);
static_assert(kServiceStopPending == SERVICE_STOP_PENDING);
static_assert(kServiceAcceptStop == SERVICE_ACCEPT_STOP);
static_assert(kServiceAcceptPauseContinue == SERVICE_ACCEPT_PAUSE_CONTINUE);
static_assert(kServiceAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);
static_assert(kServiceControlStop == SERVICE_CONTROL_STOP);
static_assert(kServiceControlPause == SERVICE_CONTROL_PAUSE);
static_assert(kServiceControlContinue == SERVICE_CONTROL_CONTINUE);
static_assert(kServiceControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(kServiceControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kNoError == NO_ERROR);

}  // namespace

ServiceManager& platform_service_manager() {
  static Win32ServiceManager manager;
  return manager;
}

}  // namespace veltrane
