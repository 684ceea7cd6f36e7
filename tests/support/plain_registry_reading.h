// A plain reading of a registry file text, to check the real reader
// against: nlohmann's document parser, the shape checks (made on every value
// as it is read, so that a duplicate key cannot hide a bad value), and the
// things the parser would let through (a NUL byte, a byte order mark).
// Slow and simple on purpose.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry_map.h"

namespace qorva::testing {

inline std::optional<registry::RegistryMap> plain_registry_reading(const std::string& text) {
  if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  using json = nlohmann::json;
  bool shaped = true;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        shaped = shaped && depth == 0;
        break;
      case json::parse_event_t::array_start:
        shaped = shaped && depth == 1;
        break;
      case json::parse_event_t::value:
        shaped =
            shaped && depth == 2 && value.is_number_unsigned() && value.get<std::uint64_t>() <= 255;
        break;
      default:
        break;
    }
    return true;
  };
  const auto document = json::parse(text, check, /*allow_exceptions=*/false);
  if (document.is_discarded() || !shaped)
    return std::nullopt;
  registry::RegistryMap map;
  for (const auto& [key, value] : document.items())
    map[key] = value.get<std::vector<std::uint8_t>>();
  return map;
}

}  // namespace qorva::testing
