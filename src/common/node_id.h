// Node IDs and the hexadecimal forms the whole program shows them in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qorva {

inline constexpr std::size_t kNodeIdSize = 32;
using NodeId = std::array<std::uint8_t, kNodeIdSize>;

// For hash maps keyed by node ID.
struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const noexcept;
};

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// All 32 bytes: 64 digits.
std::string full_node_id(const NodeId& id);

// The first 8 bytes: 16 digits. Shorter inputs give all they have.
std::string short_node_id(std::span<const std::uint8_t> id);

}  // namespace qorva
