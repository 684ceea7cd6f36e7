// Reading and writing the registry file.
//
// Reading maps the file whole and feeds it to nlohmann's SAX parser, whose
// callbacks check the shape and fill the map directly; no document tree is
// built. The first reading goes through FastIterator, which reads arrays of
// byte values itself and shortens runs of whitespace, so that the parser
// mostly sees keys and brackets. Only when that reading fails is the text
// read again, plainly, to find where: the parser's callbacks do not say where
// they stand, so the failing reading is repeated once more with an iterator
// that records how far the input was read, and the line and column are
// computed here from that byte offset. Three things the parser lets through
// or reports elsewhere are checked here: a byte order mark (which it skips),
// a NUL byte (which it takes for the end of the input) and ill-formed UTF-8
// (which it reports as an odd literal, or at the end of the string).
//
// Writing renders the fixed layout straight into a temporary file beside the
// registry file, flushes it to disk and renames it over the old file, so a
// reader sees either the old registry or the new one, never a part of either.
#include "main/registry_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/node_id.h"
#include "common/utf8.h"

namespace qorva::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::unexpected<Error> os_error(int code) {
  return fail(std::error_code(code, std::generic_category()).message());
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the outcome, which matters after writing.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The bytes of the registry file: mapped when it is a regular file, read into
// a buffer otherwise.
class FileText {
 public:
  FileText() = default;
  FileText(void* mapping, std::size_t size) : mapping_(mapping), size_(size) {}
  explicit FileText(std::string buffer) : buffer_(std::move(buffer)) {}
  ~FileText() {
    if (mapping_ != nullptr)
      ::munmap(mapping_, size_);
  }
  FileText(FileText&& other) noexcept
      : mapping_(std::exchange(other.mapping_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        buffer_(std::move(other.buffer_)) {}
  FileText& operator=(FileText&&) = delete;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  std::string_view view() const {
    if (mapping_ != nullptr)
      return {static_cast<const char*>(mapping_), size_};
    return buffer_;
  }

 private:
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  std::string buffer_;
};

// The file's bytes, or nothing when there is no file to read.
Result<std::optional<FileText>> read_registry_file(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // No file, or a directory on the way that is missing or closed to us:
    // there is no registry yet as far as this user can tell.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
      return std::nullopt;
    return os_error(errno);
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return os_error(errno);
  if (::fstat(fd.get(), &info) != 0)
    return os_error(errno);
  if (S_ISDIR(info.st_mode))
    return os_error(EISDIR);

  if (S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0)
      return FileText();
    // Saves replace the file by renaming, never by truncating it, so the
    // mapping cannot lose its pages while it is read.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapping == MAP_FAILED)
      return os_error(errno);
    return FileText(mapping, size);
  }

  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return FileText(std::move(buffer));
}

// "{what} at line {L} column {C}", where the position is that of the last
// byte read: `consumed` bytes were read in all. Columns count characters, so
// that they match what an editor shows for lines holding non-ASCII names.
Error located(std::string_view text, std::size_t consumed, std::string_view what) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  if (consumed > 0) {
    const std::string_view before = text.substr(0, consumed - 1);
    line += static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto newline = before.rfind('\n');
    line_start = newline == std::string_view::npos ? 0 : newline + 1;
  }
  std::size_t column = 0;
  for (std::size_t i = line_start; i < consumed; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80 || byte > 0xBF)
      ++column;  // not a continuation byte
  }
  return Error(fmt::format("{} at line {} column {}", what, line, column));
}

// Byte values read ahead by FastIterator for the reader to take.
struct ReadAhead {
  std::vector<std::uint8_t> values;
  bool ready = false;  // `values` belong to the array the parser reads next
};

// The SAX handler: checks that the text is one object whose members are
// arrays of integers from 0 to 255, and keeps what was asked for.
class RegistryReader {
 public:
  // Keeps nothing: only checks the shape.
  RegistryReader() = default;
  // Keeps every member in `map`; a later duplicate replaces an earlier one.
  explicit RegistryReader(registry::RegistryMap& map) : map_(&map) {}
  // Keeps only the value of the last member named `wanted`.
  RegistryReader(std::string_view wanted, std::optional<std::vector<std::uint8_t>>& found)
      : wanted_(wanted), found_(&found) {}

  // Where a failure was detected: by the parser at a known offset, or in one
  // of the callbacks below, whose offset has to be measured.
  // An exception from the parser (only an allocation can fail) is no
  // failure of the text.
  enum class Failure { none, syntax, callback, number_callback, exception };
  Failure failure() const { return failure_; }
  std::size_t syntax_offset() const { return syntax_offset_; }
  const std::string& message() const { return message_; }

  // The arrays that `ahead` reads before the parser are taken from it.
  void take_values_from(ReadAhead* ahead) { ahead_ = ahead; }

  void fail_with(std::string message) {
    failure_ = Failure::exception;
    message_ = std::move(message);
  }

  bool null() { return wrong_type("null"); }
  bool boolean(bool) { return wrong_type("boolean"); }
  bool string(std::string&) { return wrong_type("string"); }
  bool binary(json::binary_t&) { return wrong_type("binary data"); }

  bool number_unsigned(std::uint64_t value) {
    if (depth_ == Depth::in_array && value <= 255) {
      bytes_.push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    return wrong_number(std::to_string(value));
  }
  // Only a negative number reaches this callback; "-0" arrives as 0.
  bool number_integer(std::int64_t value) {
    return wrong_number(value == 0 ? "-0" : std::to_string(value));
  }
  bool number_float(double, const std::string& text) { return wrong_number(text); }

  bool start_object(std::size_t) {
    if (depth_ != Depth::top)
      return wrong_type("object");
    depth_ = Depth::in_object;
    return true;
  }
  bool key(std::string& name) {
    if (map_ != nullptr)
      key_ = std::move(name);
    else
      keep_ = found_ != nullptr && name == wanted_;
    return true;
  }
  bool end_object() {
    depth_ = Depth::done;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ != Depth::in_object)
      return wrong_type("array");
    depth_ = Depth::in_array;
    if (ahead_ != nullptr && ahead_->ready) {
      // Read ahead already; no number callbacks follow for this array.
      bytes_.swap(ahead_->values);
      ahead_->ready = false;
    } else {
      bytes_.clear();
      bytes_.reserve(kNodeIdSize);
    }
    return true;
  }
  bool end_array() {
    depth_ = Depth::in_object;
    if (map_ != nullptr) {
      map_->insert_or_assign(std::move(key_), std::move(bytes_));
      bytes_ = {};
    } else if (keep_) {
      *found_ = bytes_;
    }
    return true;
  }

  bool parse_error(std::size_t offset, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    failure_ = Failure::syntax;
    syntax_offset_ = offset;
    // 406: a number too large for a double, such as 1e400.
    if (error.id == 406) {
      wrong_number(last_token);
      failure_ = Failure::syntax;
      return false;
    }
    // The library's text without its own position (computed differently
    // here) and without the token it had read, which may be long or binary.
    std::string_view what = error.what();
    if (const auto colon = what.find(": "); colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
    message_ = what;
    const std::string echo = "; last read: '" + last_token + "'";
    if (const auto at = message_.find(echo); at != std::string::npos)
      message_.erase(at, echo.size());
    return false;
  }

 private:
  enum class Depth { top, in_object, in_array, done };

  std::string_view expectation() const {
    switch (depth_) {
      case Depth::top:
        return "a JSON object";
      case Depth::in_object:
        return "an array of byte values";
      case Depth::in_array:
        return "an integer from 0 to 255";
      case Depth::done:
        break;
    }
    return "the end of the file";
  }

  bool wrong_type(std::string_view kind) {
    failure_ = Failure::callback;
    message_ = fmt::format("invalid type: {}, expected {}", kind, expectation());
    return false;
  }

  bool wrong_number(std::string_view text) {
    if (depth_ != Depth::in_array) {
      wrong_type("number");
    } else {
      message_ = fmt::format("invalid value: {}, expected {}", text, expectation());
    }
    failure_ = Failure::number_callback;
    return false;
  }

  ReadAhead* ahead_ = nullptr;
  registry::RegistryMap* map_ = nullptr;
  std::string_view wanted_;
  std::optional<std::vector<std::uint8_t>>* found_ = nullptr;

  Depth depth_ = Depth::top;
  std::string key_;
  bool keep_ = false;  // the current member is the wanted one
  std::vector<std::uint8_t> bytes_;

  Failure failure_ = Failure::none;
  std::size_t syntax_offset_ = 0;
  std::string message_;
};

// An input iterator over the text that records the furthest position read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

const char* skip_blanks(const char* at, const char* end) {
  while (at != end && is_blank(*at))
    ++at;
  return at;
}

// Reads the array that follows an opening bracket at `at` when it is nothing
// but integers from 0 to 255 in plain decimal, separated by commas, with any
// whitespace. Gives the position of its closing bracket, or null (with
// nothing ready) for anything else, which the parser then reads itself.
const char* read_byte_list(const char* at, const char* end, ReadAhead& ahead) {
  ahead.values.clear();
  ahead.values.reserve(kNodeIdSize);
  ahead.ready = false;
  at = skip_blanks(at, end);
  if (at != end && *at == ']') {
    ahead.ready = true;
    return at;
  }
  for (;;) {
    if (at == end || !is_digit(*at))
      return nullptr;
    unsigned value = static_cast<unsigned>(*at++ - '0');
    // No leading zeros: "0" is a whole number and a digit after it is not.
    for (int i = 0; value != 0 && i < 2 && at != end && is_digit(*at); ++i)
      value = value * 10 + static_cast<unsigned>(*at++ - '0');
    if (value > 255 || (at != end && is_digit(*at)))
      return nullptr;
    at = skip_blanks(at, end);
    if (at == end)
      return nullptr;
    ahead.values.push_back(static_cast<std::uint8_t>(value));
    if (*at == ']') {
      ahead.ready = true;
      return at;
    }
    if (*at != ',')
      return nullptr;
    at = skip_blanks(at + 1, end);
  }
}

// The input iterator of the first, fast reading. It hands the text on to the
// parser with two shortcuts outside strings: a run of whitespace passes as
// its first character, and an array of plain byte values is read here, put
// into a ReadAhead and passed on as an empty array. The parser sees the same
// tokens apart from those numbers, whose checks read_byte_list makes itself;
// anything it does not accept goes to the parser unchanged. Tokenising and
// converting tens of millions of numbers is most of the parser's work on a
// large registry, so this makes reading several times faster. Offsets in
// this stream are not offsets in the text: errors are located by reading the
// text again without it.
class FastIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  FastIterator(const char* at, const char* end, ReadAhead* ahead)
      : at_(at), end_(end), ahead_(ahead) {}
  char operator*() const { return *at_; }
  FastIterator& operator++() {
    const char c = *at_++;
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
    } else if (c == '"') {
      in_string_ = true;
    } else if (is_blank(c)) {
      at_ = skip_blanks(at_, end_);
    } else if (c == '[') {
      if (const char* close = read_byte_list(at_, end_, *ahead_))
        at_ = close;
    }
    return *this;
  }
  FastIterator operator++(int) {
    FastIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const FastIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* end_;
  ReadAhead* ahead_;
  bool in_string_ = false;
  bool escaped_ = false;
};

template <typename Iterator>
bool run_parser(Iterator first, Iterator last, RegistryReader& reader) {
  try {
    return json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
  } catch (const std::exception& error) {  // only allocation failures can throw
    reader.fail_with(error.what());
    return false;
  }
}

Status read_registry_text(std::string_view text, RegistryReader& reader) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(located(text, 1, "unexpected byte order mark"));

  const char* const begin = text.data();
  const char* const end = begin + text.size();
  ReadAhead ahead;
  reader.take_values_from(&ahead);
  bool parsed =
      run_parser(FastIterator(begin, end, &ahead), FastIterator(end, end, &ahead), reader);
  const std::size_t nul = text.find('\0');
  if (parsed && nul == std::string_view::npos)
    return {};

  if (reader.failure() == RegistryReader::Failure::exception)
    return fail(reader.message());

  // Something is wrong: read again byte by byte to learn where reading
  // stopped. `consumed` is the number of bytes read by then.
  RegistryReader checker;
  parsed = run_parser(begin, end, checker);
  std::size_t consumed = text.size();  // a NUL taken for the end of the text
  switch (checker.failure()) {
    case RegistryReader::Failure::none:
      break;
    case RegistryReader::Failure::exception:
      return fail(checker.message());
    case RegistryReader::Failure::syntax:
      consumed = checker.syntax_offset();
      break;
    case RegistryReader::Failure::callback:
    case RegistryReader::Failure::number_callback: {
      // The same text fails at the same callback; this time measure.
      RegistryReader probe;
      const char* reached = begin;
      run_parser(CountingIterator(begin, &reached), CountingIterator(end, &reached), probe);
      consumed = static_cast<std::size_t>(reached - begin);
      // A number is known to end only once the byte after it has been read,
      // unless the text ends with it.
      if (checker.failure() == RegistryReader::Failure::number_callback && consumed > 0 &&
          !is_digit(text[consumed - 1]))
        --consumed;
      break;
    }
  }
  consumed = std::min(consumed, text.size());

  // A NUL byte or ill-formed UTF-8 read before the parser stopped is the real
  // cause; report it where it stands. Sequences are at most 4 bytes long, so
  // a few bytes past the stop tell whether one that began before it is whole.
  const std::size_t bad_utf8 =
      utf8::valid_prefix_length(text.substr(0, std::min(text.size(), consumed + 3)));
  if (nul < consumed && nul <= bad_utf8)
    return std::unexpected(located(text, nul + 1, "unexpected NUL byte"));
  if (bad_utf8 < consumed)
    return std::unexpected(located(text, bad_utf8 + 1, "invalid UTF-8"));
  if (parsed)
    return fail("the registry file could not be read");  // both passes must agree
  return std::unexpected(located(text, consumed, checker.message()));
}

// Renders the layout in pieces straight into a file descriptor.
class RegistryWriter {
 public:
  explicit RegistryWriter(int fd) : fd_(fd) { buffer_.reserve(kChunk + 4096); }

  Status write(const registry::RegistryMap& map) {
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

  static constexpr auto kDecimal = [] {
    std::array<std::array<char, 4>, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) {
      std::size_t n = 0;
      if (i >= 100)
        table[i][n++] = static_cast<char>('0' + i / 100);
      if (i >= 10)
        table[i][n++] = static_cast<char>('0' + i / 10 % 10);
      table[i][n++] = static_cast<char>('0' + i % 10);
      table[i][3] = static_cast<char>(n);  // the length
    }
    return table;
  }();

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
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return os_error(errno);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
  }

  int fd_;
  std::string buffer_;
};

// The file a save replaces: the registry path itself, or, when that is a
// symbolic link, the file it leads to, so that the link survives the save.
fs::path save_target(const fs::path& path) {
  std::error_code ignored;
  if (!fs::is_symlink(path, ignored))
    return path;
  const fs::path resolved = fs::weakly_canonical(path, ignored);
  return ignored ? path : resolved;
}

// A name for the temporary file that no other process is using at the same
// moment: the process ID and a counter, and O_EXCL to make sure.
fs::path temporary_name(const fs::path& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / fmt::format(".{}.tmp-{}-{}-{}", target.filename().string(),
                                            ::getpid(), counter++, attempt);
}

Status sync_directory(const fs::path& directory) {
  FileDescriptor fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return os_error(errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    return os_error(errno);
  return {};
}

}  // namespace

fs::path get_registry_path() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && utf8::is_valid(data_home))
    return fs::path(data_home) / "qorva" / "registry.json";
  if (const char* home = std::getenv("HOME"); home != nullptr && utf8::is_valid(home))
    return fs::path(home) / ".local" / "share" / "qorva" / "registry.json";
  return "qorva_registry.json";
}

Result<registry::RegistryMap> parse_registry_text(std::string_view text) {
  registry::RegistryMap map;
  // Written by this program, an entry takes about 290 bytes: reserving for
  // that many saves rehashing a large registry over and over.
  map.reserve(text.size() / 256);
  RegistryReader reader(map);
  if (auto status = read_registry_text(text, reader); !status)
    return std::unexpected(status.error());
  return map;
}

Result<registry::RegistryMap> load_registry() {
  auto file = read_registry_file(get_registry_path());
  if (!file)
    return std::unexpected(file.error());
  if (!*file)
    return registry::RegistryMap();
  return parse_registry_text((*file)->view());
}

Result<std::optional<std::vector<std::uint8_t>>> lookup_registry(std::string_view full_name) {
  auto file = read_registry_file(get_registry_path());
  if (!file)
    return std::unexpected(file.error());
  std::optional<std::vector<std::uint8_t>> found;
  if (!*file)
    return found;
  RegistryReader reader(full_name, found);
  if (auto status = read_registry_text((*file)->view(), reader); !status)
    return std::unexpected(status.error());
  return found;
}

Status save_registry(const registry::RegistryMap& map) {
  // A key that is not UTF-8 would make the file unreadable for every later
  // command; refuse it before anything is touched.
  for (const auto& [key, bytes] : map) {
    if (!utf8::is_valid(key))
      return fail(fmt::format("registry key is not valid UTF-8: {}", utf8::decode_lossy(key)));
  }

  const fs::path target = save_target(get_registry_path());
  const fs::path directory = target.parent_path();
  if (!directory.empty()) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
      return fail(error.message());
  }

  // The new file takes the old one's permission bits; a first save gets the
  // usual 0666 less the umask.
  struct stat old_info;
  const bool replacing = ::stat(target.c_str(), &old_info) == 0;
  const mode_t mode = replacing ? (old_info.st_mode & 07777) : 0666;

  fs::path temporary;
  int raw_fd = -1;
  for (unsigned attempt = 0; raw_fd < 0; ++attempt) {
    temporary = temporary_name(target, attempt);
    raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0 && (errno != EEXIST || attempt == 100))
      return os_error(errno);
  }
  FileDescriptor fd(raw_fd);

  auto written = [&]() -> Status {
    if (replacing && ::fchmod(fd.get(), mode) != 0)
      return os_error(errno);
    if (auto status = RegistryWriter(fd.get()).write(map); !status)
      return status;
    if (::fsync(fd.get()) != 0)
      return os_error(errno);
    if (fd.close() != 0)
      return os_error(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      return os_error(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename is durable once the directory is; the data is already safe in
  // the new file, so a failure here changes nothing the user could act on.
  (void)sync_directory(directory);
  return {};
}

Result<RegistryLock> RegistryLock::acquire(std::chrono::milliseconds max_wait) {
  const fs::path registry = get_registry_path();
  const fs::path lock_path = fs::path(registry).concat(".lock");
  if (const fs::path directory = lock_path.parent_path(); !directory.empty()) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
      return fail(error.message());
  }
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return os_error(errno);
  RegistryLock lock(fd);

  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK)
      return os_error(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format(
          "Registry file is busy: another process has held {} for more than {:g} seconds",
          lock_path.string(), static_cast<double>(max_wait.count()) / 1000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

RegistryLock::~RegistryLock() {
  // Closing the descriptor releases the lock. The lock file stays: removing
  // it would let a waiting process lock a file that is no longer there.
  if (fd_ >= 0)
    ::close(fd_);
}

RegistryLock::RegistryLock(RegistryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RegistryLock& RegistryLock::operator=(RegistryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace qorva::app
