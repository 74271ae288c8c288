// executable_directory on Linux: /proc/self/exe, cut after its last "/".
#include <unistd.h>

#include <cstring>

#include "app/executable_directory.h"

namespace veltrane {

bool executable_directory(char (&buffer)[kMaxPath]) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  const std::size_t length = static_cast<std::size_t>(slash - path) + 1;
  if (length >= kMaxPath) return false;  // never written past the buffer; the directory stays
  std::memcpy(buffer, path, length);
  return true;
}

bool change_directory(const char* dir) {
  return chdir(dir) == 0;
}

void use_shared_settings_file() {}

}  // namespace veltrane
