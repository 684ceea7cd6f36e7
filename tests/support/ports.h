// Loopback ports for tests.
#pragma once

#include <cstdint>

namespace qorva::testing {

// A port that is free on 127.0.0.1 for both TCP and UDP right now: bound,
// then released, so another process may still take it later. Throws
// std::runtime_error when none is found.
std::uint16_t free_port();

}  // namespace qorva::testing
