// Console wait on Windows: a console control handler and a thread reading standard input both
// set one event, which the main thread waits for. The handler runs on a thread the system
// creates for each control event; the reader is a thread of its own that only reads.
#include <windows.h>

#include "app/console_wait.h"

namespace veltrane {

namespace {

// Set once a stop request or the console input has arrived; created by block_stop_signals (or
// the wait, when nothing took the requests over), never closed: a reader blocked in its read may
// still set it while the process ends.
HANDLE stop_event = nullptr;

HANDLE the_stop_event() {
  if (stop_event == nullptr) stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return stop_event;
}

BOOL WINAPI control_handler(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stop_event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once this handler returns, so it never returns: the main
      // thread stops the application and ends the process itself (the system's own time limit
      // still applies).
      SetEvent(stop_event);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD WINAPI read_one_character(void* input) {
  char c;
  DWORD read = 0;
  // One character, discarded; end of input or an error ends the wait as well.
  ReadFile(static_cast<HANDLE>(input), &c, 1, &read, nullptr);
  SetEvent(stop_event);
  return 0;
}

}  // namespace

void block_stop_signals() {
  if (the_stop_event() != nullptr) SetConsoleCtrlHandler(&control_handler, TRUE);
}

void wait_for_console_or_stop_signal() {
  if (the_stop_event() == nullptr) return;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all counts as its end, as a closed descriptor does on Linux.
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  const HANDLE reader = CreateThread(nullptr, 0, &read_one_character, input, 0, nullptr);
  if (reader == nullptr) return;
  WaitForSingleObject(stop_event, INFINITE);
  // A read still blocked (the wait ended on a stop request) is cancelled where the system allows;
  // otherwise the reader stays blocked until the process ends, touching nothing else.
  CancelSynchronousIo(reader);
  CloseHandle(reader);
}

}  // namespace veltrane
