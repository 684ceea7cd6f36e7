#include "crypto/library.h"

#include <openssl/crypto.h>

#include "crypto/openssl_error.h"

namespace qorva::crypto {

Status set_up_library() {
  // OpenSSL sets up its shared state on first use. When that fails for want
  // of memory, it still hands the half-made state to every later call, which
  // then crashes on a lock that was never made. Asked for here first, the
  // failure is an error instead.
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1 ||
      OSSL_LIB_CTX_get0_global_default() == nullptr) {
    return fail("cannot set up the cryptographic library: " + openssl_error_description());
  }
  return {};
}

}  // namespace qorva::crypto
