#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "crypto/library.h"
#include "crypto/openssl_error.h"

namespace qorva::crypto {

Status fill_random(std::span<std::uint8_t> out) {
  if (auto ready = library_ready(); !ready)
    return fail("random source failed: " + ready.error().message());
  // RAND_bytes takes an int count; nothing here asks for that much.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail("random source failed: " + openssl_error_description());
  return {};
}

}  // namespace qorva::crypto
