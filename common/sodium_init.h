// One-time start of libsodium, which both the password hashing and the session ids rely on.
#pragma once

namespace veltrane {

// Initialises libsodium once per process (thread-safe); false when it cannot be used.
bool sodium_ready();

}  // namespace veltrane
