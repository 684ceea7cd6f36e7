#include "crypto/library.h"

#include <openssl/crypto.h>

#include <string>

#include "crypto/openssl_error.h"

namespace qorva::crypto {
namespace {

// Nothing when the set-up worked, else why it failed.
std::string set_up() {
  // OpenSSL sets up its shared state on first use. When that fails for want
  // of memory, it still hands the half-made state to every later call, which
  // then crashes on a lock that was never made. Asked for on its own first,
  // the failure can be seen and the library left alone.
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1 &&
      OSSL_LIB_CTX_get0_global_default() != nullptr) {
    return {};
  }
  return openssl_error_description();
}

}  // namespace

Status library_ready() {
  static const std::string failure = set_up();
  if (!failure.empty())
    return fail("cannot set up the cryptographic library: " + failure);
  return {};
}

}  // namespace qorva::crypto
