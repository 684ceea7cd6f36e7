#include "common/utf8.h"

#include <cstdint>

namespace qorva::utf8 {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes
// there are ill-formed; `bad` then receives the length of the maximal
// ill-formed subpart to replace (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  bad = 1;
  if (lead < 0x80)
    return 1;

  std::size_t length;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // no overlong forms
    if (lead == 0xED)
      high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;  // no overlong forms
    if (lead == 0xF4)
      high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size())
      return 0;
    const std::uint8_t next = byte(pos + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi)
      return 0;
    bad = i + 1;
  }
  return length;
}

}  // namespace

std::size_t valid_prefix_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t bad;
    const std::size_t length = sequence_length(text, pos, bad);
    if (length == 0)
      break;
    pos += length;
  }
  return pos;
}

std::size_t sequence_length(std::string_view text) {
  std::size_t bad;
  return text.empty() ? 0 : sequence_length(text, 0, bad);
}

bool is_valid(std::string_view text) {
  return valid_prefix_length(text) == text.size();
}

std::string decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t bad;
    const std::size_t length = sequence_length(text, pos, bad);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace qorva::utf8
