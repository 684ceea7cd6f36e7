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

// Gives the text in pieces: fills up to `size` bytes at `buffer` and says
// how many it filled, 0 at the end of the text, or fails.
using TextSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The map that the text from `source` holds; a member named twice keeps its
// last value. Any other text is an error "{what} at line {L} column {C}",
// naming the character where reading stopped (columns count characters,
// from 1); what the error quotes from the text is cut short. An error of the
// source is returned as it is. Holds `buffer_size` bytes of the text at a
// time (more only for a larger member; tests make it small to cut the text
// everywhere); `size_hint`, the text's expected size, sizes the map. With a
// size_hint of kTwoThreadsFrom or more, the text is read on a second thread,
// which then calls `source`, while this one builds the map.
inline constexpr std::size_t kReadBuffer = std::size_t{1} << 20;
inline constexpr std::size_t kTwoThreadsFrom = std::size_t{4} << 20;
Result<RegistryMap> read_registry_text(const TextSource& source, std::size_t size_hint = 0,
                                       std::size_t buffer_size = kReadBuffer);

// The last value stored under `full_name` in the text from `source`, or
// nothing when no member has that name. The whole text is checked as
// read_registry_text checks it, with the same errors, but only that one
// value is kept in memory.
Result<std::optional<std::vector<std::uint8_t>>> find_in_registry_text(const TextSource& source,
                                                                       std::string_view full_name);

// The same two for text in memory.
Result<RegistryMap> parse_registry_text(std::string_view text);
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
