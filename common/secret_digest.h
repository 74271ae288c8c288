// Secrets the hub makes and shows once (stream keys, MQTT logins' secrets): random texts, kept
// only as their SHA-256 digest. A fast digest is enough for long random texts, and its check
// takes microseconds, so the thread that answers a client can do it itself. Pure functions over
// libsodium; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane {

// The SHA-256 digest of text, as 64 lowercase hexadecimal digits; empty without libsodium.
std::string sha256_hex(std::string_view text);

// prefix followed by `bytes` random bytes in lowercase hexadecimal; empty without libsodium.
std::string random_secret(std::string_view prefix, std::size_t bytes);

// Whether the digest of text is digest_hex, compared in time that does not depend on where
// they differ.
bool digest_matches(std::string_view digest_hex, std::string_view text);

}  // namespace veltrane
