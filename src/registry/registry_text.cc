// Reading the registry file's text (the writer is in
// registry_text_writer.cc).
//
// The reader is a strict JSON reader for this one shape, an object whose
// member values are arrays of integers from 0 to 255. It walks the text once
// with a pointer and stops at the first character that does not fit; the
// error then names that character's line and column. Accepting only the
// shape keeps it small: it needs no nesting, no numbers beyond three digits
// and no document tree, and the byte values, most of a large registry, are
// read in a tight loop.
//
// The text comes from its source in pieces into a buffer of about a
// megabyte, so that a large file is never held whole: a lookup needs little
// more memory than that. The reader goes step by step (the opening brace,
// each member with the separator after it, the end); a step that runs into
// the end of the buffer before the end of the text is read again once more
// text is in, so no token is ever read in two parts. The buffer keeps the
// step's text and grows only for a member larger than half of it. The line
// and column of the text let go are counted as it goes, so an error's
// position is still found in one walk.
//
// The text read so far is always followed by NUL bytes, which no token
// accepts: the loops over blanks, digits and string bytes stop there without
// asking where the buffer ends, and only a character that does not fit is
// checked for being that end. This keeps the per-byte work of a large file
// to a table lookup.
#include "registry/registry_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utf8.h"

namespace qorva::registry {
namespace {

// What an error quotes from the text is cut to this many bytes.
constexpr std::size_t kQuoteLimit = 24;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// JSON's blanks, as a table: the reader's busiest test.
constexpr auto kBlank = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {' ', '\n', '\r', '\t'})
    table[c] = true;
  return table;
}();

bool is_blank(char c) {
  return kBlank[static_cast<unsigned char>(c)];
}

// The line breaks in [from, to). Counted in blocks whose count fits a byte,
// so that the compiler keeps a whole vector of counts at once: a megabyte
// costs some tens of microseconds.
std::size_t count_newlines(const char* from, const char* to) {
  std::size_t total = 0;
  while (from != to) {
    const char* const block_end =
        from + std::min<std::size_t>(static_cast<std::size_t>(to - from), 255);
    std::uint8_t count = 0;
    for (; from != block_end; ++from)
      count = static_cast<std::uint8_t>(count + (*from == '\n'));
    total += count;
  }
  return total;
}

// The digit's value, or more than 9 for any other character.
unsigned digit_value(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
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
  Reader(const TextSource& source, std::size_t initial_buffer)
      : source_(source), initial_buffer_(std::max<std::size_t>(initial_buffer, 4)) {}

  // Reads the whole text, calling on_member(key, bytes) for each member in
  // order. Both views last until the call returns; a call that returns
  // false ends the reading there, with no error.
  template <typename OnMember>
  Status read(OnMember&& on_member) {
    if (auto status = in_whole([&] { return read_opening(); }); !status)
      return status;
    while (!object_closed_) {
      std::string_view key;
      if (auto status = in_whole([&] { return read_member(key); }); !status)
        return status;
      if (!on_member(key, bytes_))
        return {};
      bytes_.clear();
    }
    return in_whole([&]() -> Status {
      skip_blanks();
      if (!at_end(at_))
        return unexpected("the end of the file");
      return {};
    });
  }

 private:
  // Runs `step`, which reads from at_, again on more text whenever it met
  // the end of what has been read so far before the end of the text: only
  // a step that saw all it needed has a result that counts.
  template <typename Step>
  Status in_whole(Step&& step) {
    for (;;) {
      const char* const start = at_;
      hit_end_ = false;
      auto status = step();
      if (!hit_end_)
        return status;
      at_ = start;
      if (auto more = read_more(); !more)
        return more;
    }
  }

  // Keeps the text from at_ on, and adds what the source gives next to it,
  // growing the buffer when what is kept fills half of it.
  Status read_more() {
    count_position(begin_, at_);
    const auto kept = static_cast<std::size_t>(end_ - at_);
    if (kept * 2 >= capacity()) {
      std::string bigger(std::max(initial_buffer_, capacity() * 2) + kPadding, '\0');
      if (kept > 0)
        std::memcpy(bigger.data(), at_, kept);
      buffer_.swap(bigger);
    } else if (kept > 0) {
      std::memmove(buffer_.data(), at_, kept);
    }
    // Filled to the end, so that a step read again has at least twice the
    // text it had: a large member costs a few readings, not one per piece.
    std::size_t filled = kept;
    while (filled < capacity()) {
      auto n = source_(buffer_.data() + filled, capacity() - filled);
      if (!n)
        return std::unexpected(n.error());
      if (*n == 0) {
        at_eof_ = true;
        break;
      }
      filled += *n;
    }
    std::memset(buffer_.data() + filled, 0, kPadding);
    begin_ = at_ = buffer_.data();
    end_ = begin_ + filled;
    return {};
  }

  // The text the buffer holds at most; NULs follow it.
  std::size_t capacity() const { return buffer_.size() - std::min(buffer_.size(), kPadding); }

  // True at the end of what has been read; notes whether the text may go on.
  bool at_end(const char* p) {
    if (p != end_)
      return false;
    if (!at_eof_)
      hit_end_ = true;
    return true;
  }
  // True when fewer than `n` bytes are left from `p`, as at_end.
  bool fewer_than(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) >= n)
      return false;
    if (!at_eof_)
      hit_end_ = true;
    return true;
  }

  // Stops at the NUL after the text read so far; what follows then fails
  // its test and finds the end with at_end.
  static const char* skip_blanks(const char* p) {
    while (is_blank(*p))
      ++p;
    return p;
  }
  void skip_blanks() { at_ = skip_blanks(at_); }

  Status read_opening() {
    if (!fewer_than(at_, 3) && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0)
      return error_at(at_, "unexpected byte order mark");
    if (hit_end_)
      return {};
    skip_blanks();
    if (at_end(at_) || *at_ != '{')
      return wrong_value("a JSON object");
    ++at_;
    skip_blanks();
    object_closed_ = !at_end(at_) && *at_ == '}';
    if (object_closed_)
      ++at_;
    return {};
  }

  // One member and what follows it: a comma, or the object's closing brace.
  Status read_member(std::string_view& key) {
    bytes_.clear();
    // The blanks before it, after the opening brace or the last comma.
    skip_blanks();
    if (at_end(at_) || *at_ != '"')
      return unexpected("a member name in double quotes");
    auto read_key = read_string();
    if (!read_key)
      return std::unexpected(read_key.error());
    key = *read_key;
    skip_blanks();
    if (at_end(at_) || *at_ != ':')
      return unexpected("':'");
    ++at_;
    skip_blanks();
    if (at_end(at_) || *at_ != '[')
      return wrong_value("an array of byte values");
    ++at_;
    if (auto status = read_byte_values(); !status)
      return status;
    skip_blanks();
    if (!at_end(at_) && *at_ == ',') {
      ++at_;
      return {};
    }
    if (!at_end(at_) && *at_ == '}') {
      ++at_;
      object_closed_ = true;
      return {};
    }
    return unexpected("',' or '}'");
  }

  // The array's elements after its opening bracket, through its closing one.
  // Most of a large file is these elements, so they are read with a local
  // pointer, stored back only when the array ends or a character misfits.
  Status read_byte_values() {
    const char* p = skip_blanks(at_);
    if (*p == ']') {
      at_ = p + 1;
      return {};
    }
    for (;;) {
      const unsigned first = digit_value(p[0]);
      if (first > 9) {
        at_ = p;
        return wrong_element();
      }
      // No leading zeros: a digit after a lone 0 ends the number. A fourth
      // digit makes it too large, whatever follows.
      unsigned value = first;
      const char* next = p + 1;
      if (first != 0 && is_digit(*next)) {
        value = value * 10 + digit_value(*next++);
        if (is_digit(*next))
          value = value * 10 + digit_value(*next++);
      }
      if (value > 255 || (first != 0 && digit_value(*next) <= 9) || *next == '.' || *next == 'e' ||
          *next == 'E') {
        at_ = p;
        return wrong_element();
      }
      bytes_.push_back(static_cast<std::uint8_t>(value));
      p = skip_blanks(next);
      if (*p == ']') {
        at_ = p + 1;
        return {};
      }
      if (*p != ',') {
        at_ = p;
        return unexpected("',' or ']'");
      }
      // The file's own layout puts each value on a line of its own, four
      // spaces in: those five bytes are passed over at once.
      ++p;
      if (std::memcmp(p, "\n    ", 5) == 0)
        p += 5;
      p = skip_blanks(p);
    }
  }

  // The key at the opening quote, unescaped: a view into the text when it
  // holds no escape, else into a buffer that the next key reuses.
  Result<std::string_view> read_string() {
    ++at_;
    const char* start = at_;
    bool escaped = false;
    for (;;) {
      // Plain ASCII up to the quote; the NUL after the text stops it too.
      for (auto c = static_cast<unsigned char>(*at_);
           c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; c = static_cast<unsigned char>(*at_))
        ++at_;
      if (at_end(at_))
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
        // A sequence cut by the end of what has been read is read again whole.
        fewer_than(at_, 4);
        const std::size_t length =
            utf8::sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)));
        if (length == 0)
          return error_at(at_, "invalid UTF-8");
        at_ += length;
      }
    }
  }

  // The escape at the backslash, appended to unescaped_.
  Status read_escape() {
    const char* const backslash = at_++;
    if (at_end(at_))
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
      if (at_end(at_) || at_[0] != '\\' || at_end(at_ + 1) || at_[1] != 'u')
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
      const int digit = at_end(at_) ? -1 : hex_value(*at_);
      if (digit < 0)
        return error_at(at_, "invalid \\u escape in a string");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++at_;
    }
    return value;
  }

  // The end of the JSON number at `start`, or null when there is none there.
  const char* number_end(const char* start) {
    const char* p = start;
    if (!at_end(p) && *p == '-')
      ++p;
    if (at_end(p) || !is_digit(*p))
      return nullptr;
    if (*p++ != '0') {
      while (!at_end(p) && is_digit(*p))
        ++p;
    }
    if (!at_end(p) && *p == '.') {
      if (at_end(++p) || !is_digit(*p))
        return nullptr;
      while (!at_end(p) && is_digit(*p))
        ++p;
    }
    if (!at_end(p) && (*p == 'e' || *p == 'E')) {
      ++p;
      if (!at_end(p) && (*p == '+' || *p == '-'))
        ++p;
      if (at_end(p) || !is_digit(*p))
        return nullptr;
      while (!at_end(p) && is_digit(*p))
        ++p;
    }
    return p;
  }

  // The kind of JSON value that starts at `at`, or nothing.
  std::string_view value_kind(const char* at) {
    const auto starts = [&](std::string_view word) {
      return !fewer_than(at, word.size()) && std::memcmp(at, word.data(), word.size()) == 0;
    };
    if (at_end(at))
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
  std::unexpected<Error> wrong_value(std::string_view expected) {
    const std::string_view kind = value_kind(at_);
    if (kind.empty())
      return unexpected(expected);
    return error_at(at_, fmt::format("invalid type: {}, expected {}", kind, expected));
  }

  // At an array element that is no byte value.
  std::unexpected<Error> wrong_element() {
    constexpr std::string_view kExpected = "an integer from 0 to 255";
    const char* const end = number_end(at_);
    if (end == nullptr) {
      if (!at_end(at_) && (*at_ == '-' || is_digit(*at_)))
        return error_at(at_, "invalid number");
      return wrong_value(kExpected);
    }
    std::string_view number(at_, static_cast<std::size_t>(end - at_));
    std::string quoted(number.substr(0, kQuoteLimit));
    if (number.size() > kQuoteLimit)
      quoted += "…";
    return error_at(at_, fmt::format("invalid value: {}, expected {}", quoted, kExpected));
  }

  std::unexpected<Error> unexpected(std::string_view expected) {
    std::string found;
    if (at_end(at_)) {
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

  // Adds the lines and columns of [from, to), text about to be let go, to
  // the position of the buffer's start.
  void count_position(const char* from, const char* to) {
    if (from == to)
      return;
    const auto length = static_cast<std::size_t>(to - from);
    if (const void* last = ::memrchr(from, '\n', length)) {
      line_ += count_newlines(from, to);
      column_ = 0;
      from = static_cast<const char*>(last) + 1;
    }
    // Continuation bytes add no character.
    column_ += static_cast<std::size_t>(std::count_if(
        from, to, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }

  // "{what} at line {L} column {C}" for the character at `at`, counting
  // from the buffer's start, whose position is known.
  std::unexpected<Error> error_at(const char* at, std::string_view what) const {
    // A step that ran into the end of what has been read is read again and
    // this error dropped: finding its place would walk the whole buffer.
    if (hit_end_)
      return fail(std::string(what));
    std::size_t line = line_;
    std::size_t column = column_;
    for (const char* p = begin_; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        column = 0;
      } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return fail(fmt::format("{} at line {} column {}", what, line, column + 1));
  }

  const TextSource& source_;
  const std::size_t initial_buffer_;
  // The text read so far and, after it, kPadding NULs, so that a look a few
  // bytes ahead never leaves the buffer.
  static constexpr std::size_t kPadding = 8;
  std::string buffer_;
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool at_eof_ = false;
  bool hit_end_ = false;
  bool object_closed_ = false;
  // The position of begin_: lines before it, characters before it on its line.
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::string unescaped_;
};

// A source over text already in memory.
TextSource source_of(std::string_view text) {
  return [text](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

// A member as the map keeps it.
using Member = std::pair<std::string, std::vector<std::uint8_t>>;
using MemberSink = std::function<void(std::string&&, std::vector<std::uint8_t>&&)>;

Member copy_member(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  // A copy of exactly the right size; the reader's own buffer keeps its
  // capacity for the next member.
  return {std::string(key), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Reads the members from `source` and hands each to `on_member`.
Status read_members(const TextSource& source, std::size_t buffer_size,
                    const MemberSink& on_member) {
  return Reader(source, buffer_size)
      .read([&](std::string_view key, const std::vector<std::uint8_t>& bytes) {
        auto [name, value] = copy_member(key, bytes);
        on_member(std::move(name), std::move(value));
        return true;
      });
}

// Members on their way from the thread that reads them to the one that
// takes them, a batch at a time. The reading side waits while a few batches
// wait; either side can close the queue, and the other then stops.
class MemberQueue {
 public:
  using Batch = std::vector<Member>;

  // False when the taking side has closed the queue.
  bool give(Batch batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return batches_.size() < kWaiting || closed_; });
    if (closed_)
      return false;
    batches_.push_back(std::move(batch));
    changed_.notify_all();
    return true;
  }

  // The next batch, or nothing once the queue is closed and empty.
  std::optional<Batch> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty())
      return std::nullopt;
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    changed_.notify_all();
    return batch;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kWaiting = 4;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> batches_;
  bool closed_ = false;
};

// As read_members, with the reading (the text taken apart, and each member
// copied out of it) on a second thread while this one hands the members
// on: for a large registry, building the map takes most of the time, and
// the two then overlap. Falls back to one thread when the system refuses
// a second.
Status read_members_beside(const TextSource& source, std::size_t buffer_size,
                           const MemberSink& on_member) {
  constexpr std::size_t kBatch = 2048;
  MemberQueue queue;
  Status read_status;
  std::exception_ptr read_failure;  // running out of memory, say
  std::jthread reader;
  try {
    reader = std::jthread([&] {
      try {
        MemberQueue::Batch batch;
        read_status = Reader(source, buffer_size)
                          .read([&](std::string_view key, const std::vector<std::uint8_t>& bytes) {
                            batch.push_back(copy_member(key, bytes));
                            if (batch.size() < kBatch)
                              return true;
                            return queue.give(std::exchange(batch, {}));
                          });
        if (read_status)
          queue.give(std::move(batch));
      } catch (...) {
        read_failure = std::current_exception();
      }
      queue.close();
    });
  } catch (const std::system_error&) {
    return read_members(source, buffer_size, on_member);
  }
  // Closed whichever way this thread leaves, so that the reader never
  // waits for room that will not come; it is joined after that.
  struct CloseOnExit {
    MemberQueue& queue;
    ~CloseOnExit() { queue.close(); }
  } close_on_exit{queue};
  while (auto batch = queue.take()) {
    for (auto& [key, bytes] : *batch)
      on_member(std::move(key), std::move(bytes));
  }
  reader.join();
  if (read_failure)
    std::rethrow_exception(read_failure);
  return read_status;
}

}  // namespace

Result<RegistryMap> read_registry_text(const TextSource& source, std::size_t size_hint,
                                       std::size_t buffer_size) {
  RegistryMap map;
  // Written by this program, an entry takes about 290 bytes: reserving for
  // that many saves rehashing a large registry over and over.
  map.reserve(size_hint / 256);
  const auto insert = [&map](std::string&& key, std::vector<std::uint8_t>&& bytes) {
    map.insert_or_assign(std::move(key), std::move(bytes));
  };
  auto status = size_hint >= kTwoThreadsFrom ? read_members_beside(source, buffer_size, insert)
                                             : read_members(source, buffer_size, insert);
  if (!status)
    return std::unexpected(status.error());
  return map;
}

Result<std::optional<std::vector<std::uint8_t>>> find_in_registry_text(const TextSource& source,
                                                                       std::string_view full_name) {
  std::optional<std::vector<std::uint8_t>> found;
  auto status = Reader(source, kReadBuffer)
                    .read([&](std::string_view key, const std::vector<std::uint8_t>& bytes) {
                      if (key == full_name)
                        found = bytes;
                      return true;
                    });
  if (!status)
    return std::unexpected(status.error());
  return found;
}

Result<RegistryMap> parse_registry_text(std::string_view text) {
  return read_registry_text(source_of(text), text.size());
}

Result<std::optional<std::vector<std::uint8_t>>> find_in_registry_text(std::string_view text,
                                                                       std::string_view full_name) {
  return find_in_registry_text(source_of(text), full_name);
}

}  // namespace qorva::registry
