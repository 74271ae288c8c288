// Open-file limit on Windows: sockets and Win32 handles have no per-process limit to raise; the
// C runtime's table of open streams (512 by default) does, and each static file being sent holds
// one, so it is raised to the largest size the runtime accepts.
#include <cstdio>

#include "app/resource_limits.h"

namespace veltrane {

void raise_open_file_limit() {
  // 8192 for the universal C runtime, 2048 for msvcrt.dll; -1 leaves the old size.
  if (_setmaxstdio(8192) == -1) _setmaxstdio(2048);
}

}  // namespace veltrane
