// The in-memory form of the registry file: full name to node ID bytes. The
// map itself does not enforce the 32-byte length; NameRegistry does.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qorva::registry {

using RegistryMap = std::unordered_map<std::string, std::vector<std::uint8_t>>;

}  // namespace qorva::registry
