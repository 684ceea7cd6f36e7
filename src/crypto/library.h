// The cryptographic library's own set-up.
#pragma once

#include "common/error.h"

namespace qorva::crypto {

// Sets the library up; called once at the start of the process, before any
// other thread exists and before any other call into this module. A failure
// (memory ran out) leaves the library unusable: the process must not go on
// to use it.
Status set_up_library();

}  // namespace qorva::crypto
