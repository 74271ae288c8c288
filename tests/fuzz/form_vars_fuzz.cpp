// Fuzzes the form-variable reader: the first byte picks the buffer size, the text up to the
// first newline is the variable name, the rest is the form.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "web/form_vars.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t capacity = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto newline = rest.find('\n');
  const std::string_view name = newline == std::string_view::npos ? rest : rest.substr(0, newline);
  const std::string_view form =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  // One guard byte past the buffer catches any write beyond its capacity.
  std::vector<char> buffer(capacity + 1, '\x5a');
  const int result = get_http_var(form, name, capacity == 0 ? nullptr : buffer.data(), capacity);
  FUZZ_CHECK(buffer[capacity] == '\x5a');
  if (capacity == 0) return 0;
  FUZZ_CHECK(std::memchr(buffer.data(), '\0', capacity) != nullptr);
  if (result >= 0) {
    FUZZ_CHECK(static_cast<std::size_t>(result) < capacity);
    FUZZ_CHECK(buffer[static_cast<std::size_t>(result)] == '\0');
  }
  return 0;
}
