// The session id read out of a "cookie" header value: where the name counts, where the value
// ends, quoting, and the one accepted form of the id.
#include <gtest/gtest.h>

#include <cstdint>

#include "web/cookie.h"

using namespace veltrane;

namespace {

struct CookieCase {
  const char* header;
  std::uint64_t id;
};

constexpr std::uint64_t kMax = UINT64_MAX;

const CookieCase kCases[] = {
    {"tkz=1a2b", 0x1a2b},
    {"tkz=ffffffffffffffff", kMax},
    {"tkz=1A2B", 0},                // upper case is not what the server issues
    {"tkz=0x1a2b", 0},              // nor a prefix
    {"tkz=0X1A2B", 0},
    {"tkz=01a2b", 0},               // nor a leading zero
    {"tkz=10000000000000000", 0},   // nor more than 16 digits
    {"tkz=-1", 0},                  // nor a sign
    {"tkz=+ff", 0},
    {"tkz=ff;", 0xff},
    {"tkz=ffzz", 0},                // nor trailing junk
    {"a=1; tkz=ff", 0xff},
    {"a=1;tkz=ff", 0xff},
    {"a=1,tkz=ff", 0xff},
    {"a=1 tkz=ff", 0xff},
    {"xtkz=ff", 0},  // a name that merely ends in tkz
    {"xtkz=ff; tkz=ee", 0xee},
    {"TKZ=ff", 0},  // the name is compared with letter case
    {"tkz =ff", 0},
    {"tkz=", 0},
    {"tkz=; tkz=ff", 0},  // the first place counts, even when empty
    {"tkz=0", 0},
    {"tkz=zz", 0},
    {"tkz", 0},
    {"", 0},
    {"tkz=\"ff\"", 0xff},
    {"tkz='ff'", 0xff},
    {"tkz=\"f f\"", 0},     // a quoted value runs to its quote, blank included
    {"tkz=\"ff", 0},         // no closing quote: empty
    {"tkz=\"\\\"ff\"", 0},  // a kept quote is not a digit
    {"tkz= ff", 0},          // the value ends at the blank
    {"tkz=ff tkz=ee", 0xff},
    {"tkz=\" ff\"", 0},     // no leading white space
};

TEST(CookieTest, SessionIdFromCookieHeaderValue) {
  for (const CookieCase& c : kCases) {
    EXPECT_EQ(session_id_from_cookie(c.header), c.id) << "header: " << c.header;
  }
}

}  // namespace
