// The registry file's text: the one JSON shape it holds (an object of arrays
// of byte values) read into a RegistryMap, and a RegistryMap written in the
// file's fixed layout. Touches no file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "registry/registry_map.h"

namespace qorva::registry {

// The map that `text` holds; a member named twice keeps its last value. Any
// other text is an error "{what} at line {L} column {C}", naming the
// character where reading stopped (columns count characters, from 1). What
// the error quotes from the text is cut short.
Result<RegistryMap> parse_registry_text(std::string_view text);

// The last value stored under `full_name`, or nothing when no member has that
// name. The whole text is checked as parse_registry_text checks it, with the
// same errors, but only that one value is kept in memory.
Result<std::optional<std::vector<std::uint8_t>>> find_in_registry_text(std::string_view text,
                                                                       std::string_view full_name);

// Receives the text in pieces; an error stops the writing and is returned.
using TextSink = std::function<Status(std::string_view)>;

// Writes `map` in the file's layout (two-space indent, one byte value per
// line, no line break at the end) to `sink`, in pieces of about a megabyte.
Status write_registry_text(const RegistryMap& map, const TextSink& sink);

// The whole text that write_registry_text writes.
std::string render_registry_text(const RegistryMap& map);

}  // namespace qorva::registry
