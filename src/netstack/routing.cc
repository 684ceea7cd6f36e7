#include "netstack/routing.h"

#include <cstring>

namespace qorva::netstack::routing {

// Node IDs are digests, so any of their bytes are already well mixed.
std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  std::size_t value;
  std::memcpy(&value, id.data(), sizeof value);
  return value;
}

}  // namespace qorva::netstack::routing
