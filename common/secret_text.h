// The secrets the store hands out once and keeps only as a digest (stream keys, API tokens, MQTT
// logins' secrets): a random text with a prefix that tells what it is, and its SHA-256 digest in
// hexadecimal. The texts are long and random, so a fast digest is enough (a lookup must be quick,
// and the broker's thread checks an MQTT login's secret itself).
//
// Pure apart from the random source; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// prefix followed by random_bytes random bytes in lowercase hexadecimal; nullopt when the
// random source cannot be started.
std::optional<std::string> random_secret(std::string_view prefix, std::size_t random_bytes);
// The SHA-256 digest of text in lowercase hexadecimal.
std::string secret_digest(std::string_view text);
std::string hex_text(const unsigned char* bytes, std::size_t size);
// Whether the digest of text is digest_hex, compared in time that does not depend on where they
// differ.
bool digest_matches(std::string_view digest_hex, std::string_view text);

}  // namespace veltrane
