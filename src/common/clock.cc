/*
 * Reads the system clock's time since its epoch and returns it truncated to whole seconds, or
 * fails when that reading falls before the epoch.
 */
#include "common/clock.h"

#include <chrono>

namespace qorva {

Result<std::uint64_t> unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return fail("second time provided was later than self");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace qorva
