// Writing the registry file's text: the fixed layout, rendered in pieces so
// that a large registry is never held twice in memory.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "registry/registry_text.h"

namespace qorva::registry {
namespace {

class Writer {
 public:
  explicit Writer(const TextSink& sink) : sink_(sink) { buffer_.reserve(kChunk + 4096); }

  Status write(const RegistryMap& map) {
    if (map.empty()) {
      buffer_ = "{}";
      return flush();
    }
    buffer_ += "{\n";
    bool first = true;
    for (const auto& [key, bytes] : map) {
      if (!first)
        buffer_ += ",\n";
      first = false;
      buffer_ += "  \"";
      append_escaped(key);
      buffer_ += "\": [";
      append_byte_values(bytes);
      buffer_ += bytes.empty() ? "]" : "\n  ]";
      if (buffer_.size() >= kChunk) {
        if (auto status = flush(); !status)
          return status;
      }
    }
    buffer_ += "\n}";
    return flush();
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  // The decimal digits of each byte value, and their count in the last place.
  static constexpr auto kDecimal = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) {
      std::size_t n = 0;
      if (i >= 100)
        table[i][n++] = static_cast<char>('0' + i / 100);
      if (i >= 10)
        table[i][n++] = static_cast<char>('0' + i / 10 % 10);
      table[i][n++] = static_cast<char>('0' + i % 10);
      table[i][3] = static_cast<char>(n);
    }
    return table;
  }();

  // The values one to a line, "\n    " before the first and ",\n    "
  // before each other, written through a pointer into room made for the
  // longest text they can take: most of a large file is these lines.
  void append_byte_values(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty())
      return;
    constexpr std::string_view kFirst = "\n    ";
    constexpr std::string_view kBetween = ",\n    ";
    const std::size_t before = buffer_.size();
    buffer_.resize_and_overwrite(
        // The last value's fourth byte, its count, needs one more byte.
        before + bytes.size() * (kBetween.size() + 3) + 1, [&](char* out, std::size_t) {
          char* p = out + before;
          const auto put = [&p](std::string_view separator, std::uint8_t value) {
            std::memcpy(p, separator.data(), separator.size());
            p += separator.size();
            // All four bytes are copied; the pointer moves past the digits.
            const auto& digits = kDecimal[value];
            std::memcpy(p, digits.data(), digits.size());
            p += digits[3];
          };
          put(kFirst, bytes[0]);
          for (std::size_t i = 1; i < bytes.size(); ++i)
            put(kBetween, bytes[i]);
          return static_cast<std::size_t>(p - out);
        });
  }

  // JSON's escapes and no more: everything else, non-ASCII text included,
  // is written as it is.
  void append_escaped(std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : key) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          buffer_ += "\\\"";
          break;
        case '\\':
          buffer_ += "\\\\";
          break;
        case '\b':
          buffer_ += "\\b";
          break;
        case '\t':
          buffer_ += "\\t";
          break;
        case '\n':
          buffer_ += "\\n";
          break;
        case '\f':
          buffer_ += "\\f";
          break;
        case '\r':
          buffer_ += "\\r";
          break;
        default:
          if (byte < 0x20) {
            buffer_ += "\\u00";
            buffer_ += kHex[byte >> 4];
            buffer_ += kHex[byte & 0xF];
          } else {
            buffer_ += c;
          }
      }
    }
  }

  Status flush() {
    auto status = sink_(buffer_);
    buffer_.clear();
    return status;
  }

  const TextSink& sink_;
  std::string buffer_;
};

}  // namespace

Status write_registry_text(const RegistryMap& map, const TextSink& sink) {
  return Writer(sink).write(map);
}

std::string render_registry_text(const RegistryMap& map) {
  std::string text;
  (void)write_registry_text(map, [&](std::string_view piece) -> Status {
    text += piece;
    return {};
  });
  return text;
}

}  // namespace qorva::registry
