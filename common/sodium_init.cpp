// sodium_init must run before any other libsodium call; a function-local static runs it exactly
// once even when the web thread and the hashing worker get here at the same time.
#include "common/sodium_init.h"

#include <sodium.h>

namespace veltrane {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace veltrane
