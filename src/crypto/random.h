// Bytes from the operating system's random source.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace qorva::crypto {

// Fills `out` from the operating system's random source (through OpenSSL's
// generator, which it seeds). Fails with "random source failed: " and
// OpenSSL's description of the failure; `out` is then not to be used.
Status fill_random(std::span<std::uint8_t> out);

}  // namespace qorva::crypto
