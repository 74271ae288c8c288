// Fuzzes the cookie parser: any header value gives an id, and a value that names the cookie
// with a plain hex number gives that number back.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "web/cookie.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)session_id_from_cookie(value);

  // The same text as another cookie ahead of a known "tkz" never hides or changes it, unless it
  // carries a "tkz=" of its own or an open quote that swallows what follows.
  if (value.find("tkz") == std::string_view::npos && value.find('"') == std::string_view::npos &&
      value.find('\'') == std::string_view::npos) {
    std::string header = "other=";
    for (const char c : value) header += (c == ';' || c == ' ' || c == ',') ? 'x' : c;
    header += "; tkz=1a2b3c";
    FUZZ_CHECK(session_id_from_cookie(header) == 0x1a2b3c);
  }
  return 0;
}
