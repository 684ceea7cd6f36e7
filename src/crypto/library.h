// OpenSSL's own set-up, which this module's sources ask for before any call
// that uses OpenSSL's shared state. Included only by the crypto module's own
// sources.
#pragma once

#include "common/error.h"

namespace qorva::crypto {

// Sets OpenSSL up on the first call and gives the same answer on every
// later one. After a failure (memory ran out), nothing may call into
// OpenSSL's shared state: it is unusable.
Status library_ready();

}  // namespace qorva::crypto
