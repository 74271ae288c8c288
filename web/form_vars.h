// Reads one variable out of a form-encoded text (name=value pairs joined by "&"), and the
// percent-decoding it shares with the static file server's path mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane {

// Appends src to out with every "%" and two hexadecimal digits turned into that byte, and "+"
// into a blank when plus_is_space (form values; never in paths). False on a "%" that is not
// followed by two hexadecimal digits, and on "%00": no caller can use a NUL inside a C text, and
// letting one through would cut a value short after it was checked.
bool percent_decode(std::string_view src, bool plus_is_space, std::string& out);

// Finds the first "name=" at the start of `form` or right after an "&", comparing the name
// without regard to ASCII letter case, and decodes its value (up to the next "&") into dst.
// dst always ends with a NUL.
//
// Returns the decoded length: 0 for an empty value; -1 when the form is empty or the name is
// absent, -2 when the value is malformed (see percent_decode) or does not fit dst with its NUL.
// After a malformed value dst holds what was decoded before the bad escape; after a value that
// does not fit, its first dst_len - 1 bytes (callers such as the user search's "limit" rely on
// that beginning).
int get_http_var(std::string_view form, std::string_view name, char* dst, std::size_t dst_len);

// The same over a fixed-size array, for the handlers' buffers.
template <std::size_t N>
int get_http_var(std::string_view form, std::string_view name, char (&dst)[N]) {
  return get_http_var(form, name, dst, N);
}

}  // namespace veltrane
