// The form reader as a table: where a name matches, how values decode, and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/form_vars.h"

using namespace veltrane;

namespace {

struct FormCase {
  const char* form;
  const char* name;
  std::size_t buffer_size;
  int result;
  const char* value;  // what the buffer holds afterwards
};

constexpr int kAbsent = -1;
constexpr int kBad = -2;

const FormCase kCases[] = {
    // Where a name matches.
    {"user=bob&pwd=x", "user", 21, 3, "bob"},
    {"user=bob&pwd=x", "pwd", 21, 1, "x"},
    {"USER=bob", "user", 21, 3, "bob"},
    {"user=bob", "User", 21, 3, "bob"},
    {"a=1&user=first&user=second", "user", 21, 5, "first"},
    {"xuser=evil&user=good", "user", 21, 4, "good"},
    {"xuser=evil", "user", 21, kAbsent, ""},
    {"a=1&xuser=evil", "user", 21, kAbsent, ""},
    {"username=x", "user", 21, kAbsent, ""},
    {"user", "user", 21, kAbsent, ""},
    {"use", "user", 21, kAbsent, ""},
    {"&user=x", "user", 21, 1, "x"},
    {"a=1&&user=x", "user", 21, 1, "x"},
    {"a=user=x", "user", 21, kAbsent, ""},
    {"", "user", 21, kAbsent, ""},
    {"user=x", "", 21, kAbsent, ""},
    // Decoding.
    {"user=a+b%20c", "user", 21, 5, "a b c"},
    {"user=%41%6a%6A", "user", 21, 3, "Ajj"},
    {"user=a%2Bb%26c%3Dd", "user", 21, 7, "a+b&c=d"},
    {"user=a=b", "user", 21, 3, "a=b"},
    {"user=%C3%A9", "user", 21, 2, "\xC3\xA9"},
    // Malformed escapes.
    {"user=%", "user", 21, kBad, ""},
    {"user=%2", "user", 21, kBad, ""},
    {"user=ab%2&pwd=1", "user", 21, kBad, "ab"},
    {"user=%zz", "user", 21, kBad, ""},
    {"user=%2G", "user", 21, kBad, ""},
    {"user=%00admin", "user", 21, kBad, ""},
    {"user=ab%00cd", "user", 21, kBad, "ab"},
    {"user=%zz&user=ok", "user", 21, kBad, ""},  // the first occurrence decides
    // Empty values.
    {"user=&pwd=x", "user", 21, 0, ""},
    {"user=", "user", 21, 0, ""},
    // Fit: the buffer holds the value and its NUL.
    {"user=abc", "user", 4, 3, "abc"},
    {"user=abcd", "user", 4, kBad, "abc"},
    {"user=%41%42%43", "user", 4, 3, "ABC"},
    {"user=%41%42%43%44", "user", 4, kBad, "ABC"},
    {"user=a", "user", 1, kBad, ""},
    {"user=", "user", 1, 0, ""},
};

class FormReaderTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormReaderTest, ReadsTheVariable) {
  const FormCase& c = GetParam();
  std::vector<char> buffer(c.buffer_size, 'Z');
  EXPECT_EQ(get_http_var(c.form, c.name, buffer.data(), buffer.size()), c.result);
  EXPECT_STREQ(buffer.data(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormReaderTest, testing::ValuesIn(kCases));

TEST(FormReader, FixedSizeArrayOverload) {
  char user[21];
  EXPECT_EQ(get_http_var("user=" + std::string(20, 'u'), "user", user), 20);
  EXPECT_EQ(get_http_var("user=" + std::string(21, 'u'), "user", user), -2);
  EXPECT_EQ(std::string(user), std::string(20, 'u'));  // the beginning that fits
}

TEST(FormReader, ReadsOnlyTheViewNotBeyondIt) {
  // A body is not NUL-terminated; a value at its very end must stop there.
  const std::string storage = "user=bobEXTRA";
  char user[21];
  EXPECT_EQ(get_http_var(std::string_view(storage).substr(0, 8), "user", user), 3);
  EXPECT_STREQ(user, "bob");
}

TEST(PercentDecode, PlusIsABlankOnlyInForms) {
  std::string form_value;
  std::string path;
  ASSERT_TRUE(percent_decode("a+b", true, form_value));
  ASSERT_TRUE(percent_decode("a+b", false, path));
  EXPECT_EQ(form_value, "a b");
  EXPECT_EQ(path, "a+b");
}

}  // namespace
