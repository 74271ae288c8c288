// Reads one variable out of a form-encoded text (name=value pairs joined by "&").
#pragma once

#include <cstddef>
#include <string_view>

// Finds the first "name=" at the start of `form` or right after an "&", comparing the name
// without regard to ASCII letter case, and decodes its value (up to the next "&") into dst:
// "+" gives a blank, "%" and two hexadecimal digits give that byte. dst always ends with a NUL.
//
// Returns the decoded length: 0 for an empty value; negative when the form is empty, the name
// is absent, a "%" is not followed by two hexadecimal digits, or the value does not fit dst with
// its NUL. After a malformed or too long value dst holds what was decoded before the reader
// stopped.
int get_http_var(std::string_view form, std::string_view name, char* dst, std::size_t dst_len);

// The same over a zero-filled array, for the handlers' fixed-size buffers.
template <std::size_t N>
int get_http_var(std::string_view form, std::string_view name, char (&dst)[N]) {
  return get_http_var(form, name, dst, N);
}
