// UTF-8 checks for outside input: arguments, registry files, DNS answers.
#pragma once

#include <string>
#include <string_view>

namespace qorva::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The length of the longest well-formed prefix of `text`: the offset of the
// first ill-formed sequence, or the whole size when there is none.
std::size_t valid_prefix_length(std::string_view text);

// The length of the well-formed sequence that `text` starts with (1 for an
// ASCII byte), or 0 when it starts with an ill-formed or incomplete one.
std::size_t sequence_length(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart, as Unicode recommends.
std::string decode_lossy(std::string_view text);

}  // namespace qorva::utf8
