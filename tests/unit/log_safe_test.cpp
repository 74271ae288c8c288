// Escaping of outside values in printed lines: what passes unchanged, and how each character
// that could end a line, forge another or reorder it is written.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/log.h"

using namespace veltrane;

namespace {

TEST(LogSafeTest, LineEndsControlsAndDirectionMarksAreEscaped) {
  const struct {
    std::string_view value;
    std::string_view printed;
  } cases[] = {
      {"cam-1/live", "cam-1/live"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"", ""},
      {"x\nSuccessful connection to 6.6.6.6:1883", "x\\nSuccessful connection to 6.6.6.6:1883"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x85", "\\u{0085}"},  // NEL
      {"a\xe2\x80\xa8"
       "b",
       "a\\u{2028}b"},  // line separator
      {"\xe2\x80\xae"
       "nimda",
       "\\u{202e}nimda"},                   // right-to-left override
      {"\xe2\x81\xa6x", "\\u{2066}x"},      // left-to-right isolate
      {"\xff\xfe", "\\xff\\xfe"},           // not UTF-8
      {"\xc3", "\\xc3"},                    // cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.value), c.printed) << c.printed;
}

}  // namespace
