// Reading and writing the registry file's text.
//
// The reader is a strict JSON reader for this one shape, an object whose
// member values are arrays of integers from 0 to 255. It walks the text once
// with a pointer and stops at the first character that does not fit; the
// error then names that character's line and column, found by one walk from
// the start to the pointer. Accepting only the shape keeps it small: it needs
// no nesting, no numbers beyond three digits and no document tree, and the
// byte values, most of a large registry, are read in a tight loop.
//
// The writer renders the fixed layout in pieces, so that a large registry is
// never held twice in memory.
#include "registry/registry_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace qorva::registry {
namespace {

// What an error quotes from the text is cut to this many bytes.
constexpr std::size_t kQuoteLimit = 24;

constexpr std::size_t kNodeIdBytes = 32;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `at`,
// or 0 when there is none there.
std::size_t utf8_sequence_length(const char* at, const char* end) {
  const auto lead = static_cast<unsigned char>(at[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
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
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length)
    return 0;
  const auto second = static_cast<unsigned char>(at[1]);
  if (second < low || second > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto next = static_cast<unsigned char>(at[i]);
    if (next < 0x80 || next > 0xBF)
      return 0;
  }
  return length;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), at_(begin_), end_(begin_ + text.size()) {}

  // Reads the whole text, calling on_member(key, bytes) for each member in
  // order. `bytes` may be taken (moved from).
  template <typename OnMember>
  Status read(OnMember&& on_member) {
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0)
      return error_at(at_, "unexpected byte order mark");
    skip_blanks();
    if (at_ == end_ || *at_ != '{')
      return wrong_value("a JSON object");
    ++at_;
    skip_blanks();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
    } else {
      std::vector<std::uint8_t> bytes;
      for (;;) {
        if (at_ == end_ || *at_ != '"')
          return unexpected("a member name in double quotes");
        auto key = read_string();
        if (!key)
          return std::unexpected(key.error());
        skip_blanks();
        if (at_ == end_ || *at_ != ':')
          return unexpected("':'");
        ++at_;
        skip_blanks();
        if (at_ == end_ || *at_ != '[')
          return wrong_value("an array of byte values");
        ++at_;
        if (bytes.capacity() == 0)
          bytes.reserve(kNodeIdBytes);
        if (auto status = read_byte_values(bytes); !status)
          return status;
        on_member(*key, bytes);
        bytes.clear();
        skip_blanks();
        if (at_ != end_ && *at_ == ',') {
          ++at_;
          skip_blanks();
          continue;
        }
        if (at_ != end_ && *at_ == '}') {
          ++at_;
          break;
        }
        return unexpected("',' or '}'");
      }
    }
    skip_blanks();
    if (at_ != end_)
      return unexpected("the end of the file");
    return {};
  }

 private:
  void skip_blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
      ++at_;
  }

  // The array's elements after its opening bracket, through its closing one.
  Status read_byte_values(std::vector<std::uint8_t>& bytes) {
    skip_blanks();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return {};
    }
    for (;;) {
      if (at_ == end_ || !is_digit(*at_))
        return wrong_element();
      const char* const start = at_;
      unsigned value = static_cast<unsigned>(*at_++ - '0');
      // No leading zeros: a digit after a lone 0 ends the number.
      while (value != 0 && value <= 255 && at_ != end_ && is_digit(*at_))
        value = value * 10 + static_cast<unsigned>(*at_++ - '0');
      if (value > 255 || (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E'))) {
        at_ = start;
        return wrong_element();
      }
      bytes.push_back(static_cast<std::uint8_t>(value));
      skip_blanks();
      if (at_ != end_ && *at_ == ',') {
        ++at_;
        skip_blanks();
        continue;
      }
      if (at_ != end_ && *at_ == ']') {
        ++at_;
        return {};
      }
      return unexpected("',' or ']'");
    }
  }

  // The key at the opening quote, unescaped: a view into the text when it
  // holds no escape, else into a buffer that the next key reuses.
  Result<std::string_view> read_string() {
    ++at_;
    const char* start = at_;
    bool escaped = false;
    for (;;) {
      while (at_ != end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
          break;
        ++at_;
      }
      if (at_ == end_)
        return error_at(at_, "unexpected end of file in a string");
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        std::string_view key(start, static_cast<std::size_t>(at_ - start));
        if (escaped) {
          unescaped_.append(key);
          key = unescaped_;
        }
        ++at_;
        return key;
      }
      if (c == '\\') {
        if (!escaped)
          unescaped_.clear();
        escaped = true;
        unescaped_.append(start, at_);
        if (auto status = read_escape(); !status)
          return std::unexpected(status.error());
        start = at_;
      } else if (c < 0x20) {
        return error_at(at_, fmt::format("unescaped control character U+{:04X} in a string", c));
      } else {
        const std::size_t length = utf8_sequence_length(at_, end_);
        if (length == 0)
          return error_at(at_, "invalid UTF-8");
        at_ += length;
      }
    }
  }

  // The escape at the backslash, appended to unescaped_.
  Status read_escape() {
    const char* const backslash = at_++;
    if (at_ == end_)
      return error_at(at_, "unexpected end of file in a string");
    char simple = 0;
    switch (*at_) {
      case '"':
      case '\\':
      case '/':
        simple = *at_;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return error_at(backslash, "invalid escape in a string");
    }
    ++at_;
    if (simple != 0) {
      unescaped_ += simple;
      return {};
    }
    auto code_point = read_hex4();
    if (!code_point)
      return std::unexpected(code_point.error());
    if (*code_point >= 0xDC00 && *code_point <= 0xDFFF)
      return error_at(backslash, "unpaired surrogate in a string");
    if (*code_point >= 0xD800 && *code_point <= 0xDBFF) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
        return error_at(backslash, "unpaired surrogate in a string");
      at_ += 2;
      auto low = read_hex4();
      if (!low)
        return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF)
        return error_at(backslash, "unpaired surrogate in a string");
      *code_point = 0x10000 + ((*code_point - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(unescaped_, *code_point);
    return {};
  }

  Result<std::uint32_t> read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = at_ == end_ ? -1 : hex_value(*at_);
      if (digit < 0)
        return error_at(at_, "invalid \\u escape in a string");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++at_;
    }
    return value;
  }

  // The end of the JSON number at `start`, or null when there is none there.
  const char* number_end(const char* start) const {
    const char* p = start;
    if (p != end_ && *p == '-')
      ++p;
    if (p == end_ || !is_digit(*p))
      return nullptr;
    if (*p++ != '0') {
      while (p != end_ && is_digit(*p))
        ++p;
    }
    if (p != end_ && *p == '.') {
      if (++p == end_ || !is_digit(*p))
        return nullptr;
      while (p != end_ && is_digit(*p))
        ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-'))
        ++p;
      if (p == end_ || !is_digit(*p))
        return nullptr;
      while (p != end_ && is_digit(*p))
        ++p;
    }
    return p;
  }

  // The kind of JSON value that starts at `at`, or nothing.
  std::string_view value_kind(const char* at) const {
    const auto starts = [&](std::string_view word) {
      return static_cast<std::size_t>(end_ - at) >= word.size() &&
             std::memcmp(at, word.data(), word.size()) == 0;
    };
    if (at == end_)
      return {};
    switch (*at) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
        return starts("true") ? "boolean" : "";
      case 'f':
        return starts("false") ? "boolean" : "";
      case 'n':
        return starts("null") ? "null" : "";
      default:
        return number_end(at) != nullptr ? "number" : "";
    }
  }

  // At a place where only `expected` fits: says what is there instead.
  std::unexpected<Error> wrong_value(std::string_view expected) const {
    const std::string_view kind = value_kind(at_);
    if (kind.empty())
      return unexpected(expected);
    return error_at(at_, fmt::format("invalid type: {}, expected {}", kind, expected));
  }

  // At an array element that is no byte value.
  std::unexpected<Error> wrong_element() const {
    constexpr std::string_view kExpected = "an integer from 0 to 255";
    const char* const end = number_end(at_);
    if (end == nullptr) {
      if (at_ != end_ && (*at_ == '-' || is_digit(*at_)))
        return error_at(at_, "invalid number");
      return wrong_value(kExpected);
    }
    std::string_view number(at_, static_cast<std::size_t>(end - at_));
    std::string quoted(number.substr(0, kQuoteLimit));
    if (number.size() > kQuoteLimit)
      quoted += "…";
    return error_at(at_, fmt::format("invalid value: {}, expected {}", quoted, kExpected));
  }

  std::unexpected<Error> unexpected(std::string_view expected) const {
    std::string found;
    if (at_ == end_) {
      found = "end of file";
    } else if (const auto c = static_cast<unsigned char>(*at_); c == 0) {
      found = "NUL byte";
    } else if (c > 0x20 && c < 0x7F) {
      found = fmt::format("'{}'", static_cast<char>(c));
    } else {
      found = fmt::format("byte 0x{:02X}", c);
    }
    return error_at(at_, fmt::format("unexpected {}, expected {}", found, expected));
  }

  // "{what} at line {L} column {C}" for the character at `at`.
  std::unexpected<Error> error_at(const char* at, std::string_view what) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    // Columns count characters: continuation bytes add nothing.
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    const auto column =
        1 + static_cast<std::size_t>(std::count_if(line_start, at, std::not_fn(continuation)));
    return fail(fmt::format("{} at line {} column {}", what, line, column));
  }

  const char* const begin_;
  const char* at_;
  const char* const end_;
  std::string unescaped_;
};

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
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        buffer_ += i == 0 ? "\n    " : ",\n    ";
        const auto& digits = kDecimal[bytes[i]];
        buffer_.append(digits.data(), static_cast<std::size_t>(digits[3]));
      }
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

Result<RegistryMap> parse_registry_text(std::string_view text) {
  RegistryMap map;
  // Written by this program, an entry takes about 290 bytes: reserving for
  // that many saves rehashing a large registry over and over.
  map.reserve(text.size() / 256);
  auto status = Reader(text).read([&](std::string_view key, std::vector<std::uint8_t>& bytes) {
    map.insert_or_assign(std::string(key), std::move(bytes));
    bytes = {};
  });
  if (!status)
    return std::unexpected(status.error());
  return map;
}

Result<std::optional<std::vector<std::uint8_t>>> find_in_registry_text(std::string_view text,
                                                                       std::string_view full_name) {
  std::optional<std::vector<std::uint8_t>> found;
  auto status = Reader(text).read([&](std::string_view key, std::vector<std::uint8_t>& bytes) {
    if (key == full_name)
      found = bytes;
  });
  if (!status)
    return std::unexpected(status.error());
  return found;
}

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
