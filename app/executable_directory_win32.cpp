// executable_directory on Windows: the module's UTF-16 path, converted to the thread's ANSI code
// page and cut after its last backslash; change_directory with SetCurrentDirectoryA; the shared
// settings file under ProgramData. Main thread.
#include <windows.h>
// After windows.h.
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/executable_directory.h"
#include "common/settings.h"

namespace veltrane {

bool executable_directory(char (&buffer)[kMaxPath]) {
  // One spare unit keeps the path terminated even when GetModuleFileNameW cuts it (a cut path
  // fills all 260 units and is refused).
  wchar_t path[kMaxPath + 1] = {};
  const DWORD path_length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(kMaxPath));
  if (path_length == 0 || path_length >= kMaxPath) return false;  // failed, or the path was cut

  // The backslash is looked for in the UTF-16 path and only the directory part is converted:
  // in a double-byte code page a trail byte can equal '\\', so searching the converted bytes
  // could cut inside a character.
  int directory_length = -1;
  for (DWORD i = 0; i < path_length; ++i) {
    if (path[i] == L'\\') directory_length = static_cast<int>(i) + 1;
  }
  if (directory_length < 0) return false;

  std::vector<char> work(2 * static_cast<std::size_t>(path_length) + 2, '\0');
  const int converted = WideCharToMultiByte(CP_THREAD_ACP, 0, path, directory_length, work.data(),
                                            static_cast<int>(work.size()), nullptr, nullptr);
  if (converted <= 0) return false;

  // A directory that does not fit the buffer with room for its NUL is skipped, never cut.
  const std::size_t length = static_cast<std::size_t>(converted);
  if (length >= kMaxPath) return false;
  std::memcpy(buffer, work.data(), length);
  return true;
}

bool change_directory(const char* dir) {
  return SetCurrentDirectoryA(dir) != FALSE;
}

void use_shared_settings_file() {
  if (const char* named = std::getenv(Settings::kFileVariable); named != nullptr && *named) return;
  if (GetFileAttributesA(Settings::kDefaultFile) != INVALID_FILE_ATTRIBUTES) return;
  // The ProgramData folder as the shell knows it: a service's environment need not name it.
  char program_data[MAX_PATH] = {};
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, program_data) !=
      S_OK) {
    return;
  }
  const std::string shared = std::string(program_data) + "\\VeltraneCluster\\veltrane.conf";
  if (GetFileAttributesA(shared.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  _putenv_s(Settings::kFileVariable, shared.c_str());
}

}  // namespace veltrane
