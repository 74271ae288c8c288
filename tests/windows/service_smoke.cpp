// Minimal Windows service for checking that the service manager (Windows, or Wine's) can host
// one: started by the manager, it writes "running" to the file named by its first argument,
// waits for the stop request, then writes "stopped". Run from a console it says so and exits 2.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Owned by the service thread the manager starts; the control handler only signals the event.
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;
std::wstring marker_path;

void set_state(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = 3000;
  SetServiceStatus(status_handle, &status);
}

void write_marker(const char* text) {
  FILE* file = _wfopen(marker_path.c_str(), L"w");
  if (file == nullptr) return;
  std::fputs(text, file);
  std::fclose(file);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    set_state(SERVICE_STOP_PENDING);
    SetEvent(stop_event);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
  status_handle = RegisterServiceCtrlHandlerExW(L"", control_handler, nullptr);
  if (status_handle == nullptr) return;
  // Arguments from "sc start" come first; the ones in the service's command line otherwise.
  if (argc > 1) marker_path = argv[1];
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  set_state(SERVICE_RUNNING);
  write_marker("running");
  WaitForSingleObject(stop_event, INFINITE);
  write_marker("stopped");
  set_state(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) marker_path = argv[1];
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("not started by the service manager (error %lu)\n", GetLastError());
    return 2;
  }
  return 0;
}
