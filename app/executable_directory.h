// The directory of the running executable, with its trailing separator, written into a
// caller-cleared buffer of kMaxPath bytes. False, leaving the buffer untouched, when it cannot be
// found or does not fit.
#pragma once

#include <cstddef>

namespace veltrane {

inline constexpr std::size_t kMaxPath = 260;

bool executable_directory(char (&buffer)[kMaxPath]);

// Makes dir the current directory; false when that fails.
bool change_directory(const char* dir);

}  // namespace veltrane
