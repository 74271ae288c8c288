// Fuzzes the static path mapping: whatever the request path, the mapped path stays relative and
// never holds a "..", a backslash or a NUL.
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "web/static_files.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto mapped = map_static_path(path);
  if (!mapped) return 0;
  FUZZ_CHECK(mapped->empty() || mapped->front() != '/');
  FUZZ_CHECK(mapped->find('\\') == std::string::npos);
  FUZZ_CHECK(mapped->find('\0') == std::string::npos);
  std::string_view rest = *mapped;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    FUZZ_CHECK(segment != ".." && segment != "." && !segment.empty());
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
