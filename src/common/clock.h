// Whole seconds since the Unix epoch, from the wall clock.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace qorva {

// Fails with "second time provided was later than self" when the clock reads
// earlier than the epoch.
Result<std::uint64_t> unix_seconds();

}  // namespace qorva
