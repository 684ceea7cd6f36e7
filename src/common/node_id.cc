/*
 * Renders bytes as lower-case hex, two digits per byte, and hashes node IDs from their leading
 * bytes.
 */
#include "common/node_id.h"

#include <algorithm>
#include <cstring>

namespace qorva {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Example: byte 0xa5 gives 'a' from its high nibble, then '5'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// Node IDs are digests, so any of their bytes are already well mixed.
std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  std::size_t value;
  // Takes the first sizeof(size_t) bytes in host byte order. memcpy avoids an unaligned read.
  std::memcpy(&value, id.data(), sizeof value);
  return value;
}

std::string full_node_id(const NodeId& id) {
  return to_hex(id);
}

std::string short_node_id(std::span<const std::uint8_t> id) {
  // Clamping to the input size lets shorter inputs, empty included, pass unchanged.
  return to_hex(id.first(std::min<std::size_t>(id.size(), 8)));
}

}  // namespace qorva
