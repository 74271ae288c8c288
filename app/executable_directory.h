// The directory of the running executable, with its trailing separator, written into a
// caller-cleared buffer of kMaxPath bytes. False, leaving the buffer untouched, when it cannot be
// found or does not fit. Also the service's shared settings file. Main thread, before start.
#pragma once

#include <cstddef>

namespace veltrane {

inline constexpr std::size_t kMaxPath = 260;

bool executable_directory(char (&buffer)[kMaxPath]);

// Makes dir the current directory; false when that fails.
bool change_directory(const char* dir);

// Service mode, in the executable's folder: when no settings file is named (VELTRANE_CONFIG) and
// none lies in that folder, names the platform's shared one if it exists. Windows:
// %ProgramData%\VeltraneCluster\veltrane.conf, where the installer keeps it; Linux: none (the
// package's unit names its file).
void use_shared_settings_file();

}  // namespace veltrane
