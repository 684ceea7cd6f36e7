/*
 * Tests the registry text reader, lookup and writer. Writer output is checked against exact
 * layouts, and texts are rendered and read back to the same map. Each malformed text must give one
 * exact message from the whole-text parse, the lookup and a reading in tiny pieces. Large
 * registries are read once with size hint 0 (one thread) and once at kTwoThreadsFrom (reading on a
 * second thread). Randomly mangled texts are compared with a plain reading and with reading in
 * pieces.
 */
#include "registry/registry_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "support/plain_registry_reading.h"

namespace qorva::registry {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A source that gives the text in pieces of 1 to `largest` bytes, so that
// tokens are cut at every place.
TextSource in_pieces(std::string_view text, std::size_t largest, std::uint32_t seed = 1) {
  // The lambda holds its own copy of the view and its own generator and is mutable, because every
  // call shrinks the view and advances the generator. An empty view gives 0, which the reader
  // takes as the end of the text.
  return [text, largest, random = std::mt19937(seed)](
             char* buffer, std::size_t size) mutable -> Result<std::size_t> {
    // Each piece is 1 to `largest` bytes, but never more than the reader's buffer or what is left.
    // With largest 3, 10 bytes left and size 4, n is 1, 2 or 3.
    const std::size_t n = std::min({size, text.size(), 1 + random() % largest});
    std::copy_n(text.data(), n, buffer);
    text.remove_prefix(n);
    return n;
  };
}

// Values 0, 1, 2 and so on; uint8_t would wrap after 255, but these tests ask for at most 39.
Bytes counting_bytes(std::size_t n) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// The expected layout: an empty map is just the braces, an empty array stays on its member's line,
// and each byte sits on its own line indented four spaces with no trailing line break.
TEST(RegistryTextTest, WritesTheFixedLayout) {
  std::string alice = "{\n  \"alice.qorva\": [\n";
  // Only the last byte goes without a comma.
  for (int i = 0; i < 32; ++i)
    alice += "    " + std::to_string(i) + (i < 31 ? ",\n" : "\n");
  alice += "  ]\n}";
  const struct {
    RegistryMap map;
    std::string text;
  } cases[] = {
      {{}, "{}"},
      {{{"alice.qorva", counting_bytes(32)}}, alice},
      {{{"x", {}}}, "{\n  \"x\": []\n}"},
      {{{"big", {255, 100, 99, 10, 9}}},
       "{\n  \"big\": [\n    255,\n    100,\n    99,\n    10,\n    9\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, render_registry_text(c.map));
  }
}

TEST(RegistryTextTest, EscapesKeysAsJsonRequiresAndNoFurther) {
  const std::string key = "q\"b\\s\bt\tn\nf\fr\r\x01\x1f/\x7f\xC3\xA9\xF0\x9F\x9C\x9B";
  const std::string text = render_registry_text({{key, {}}});
  EXPECT_EQ(
      "{\n  \"q\\\"b\\\\s\\bt\\tn\\nf\\fr\\r\\u0001\\u001f/\x7f\xC3\xA9\xF0\x9F\x9C\x9B\": []\n}",
      text);
  const auto read = parse_registry_text(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ((RegistryMap{{key, {}}}), *read);
}

TEST(RegistryTextTest, RoundTripsAndReadsEveryEscape) {
  // The length is given for the key with an embedded NUL, since a C string would end there. The
  // empty key and the empty array are also valid and must survive the round trip.
  const RegistryMap map = {{"alice.qorva", counting_bytes(32)},
                           {"bob.com", Bytes(32, 255)},
                           {"short.x", {7}},
                           {"a.b.c", Bytes(33, 1)},
                           {std::string("nul\0.x", 6), {0}},
                           {"", {}}};
  const auto read = parse_registry_text(render_registry_text(map));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(map, *read);

  const auto escapes = parse_registry_text(R"({"\/\u00e9\u20AC\ud83d\udf1b\"\\\b\f\n\r\t": [0]})");
  ASSERT_TRUE(escapes) << escapes.error().message();
  EXPECT_EQ((RegistryMap{{"/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9C\x9B\"\\\b\f\n\r\t", {0}}}), *escapes);
}

TEST(RegistryTextTest, ReadsAnyWhitespaceAndTheLastOfTwoEqualKeys) {
  // Whitespace of every kind is allowed around every token, and "a" appears twice.
  const std::string text = " \t\r\n{ \"a\" :[ 1 ,2] ,\"b\":[],\"a\":\n[3]}\n\n ";
  const auto read = parse_registry_text(text);
  ASSERT_TRUE(read) << read.error().message();
  // The second "a" replaces the first, leaving two entries.
  EXPECT_EQ((RegistryMap{{"a", {3}}, {"b", {}}}), *read);

  // The lookup returns the last value for a repeated name, and nothing for an absent one.
  EXPECT_EQ(std::optional<Bytes>(Bytes{3}), find_in_registry_text(text, "a").value());
  EXPECT_EQ(std::nullopt, find_in_registry_text(text, "c").value());
}

TEST(RegistryTextTest, MalformedTextsAreErrorsNamingLineAndColumn) {
  // Each case pairs a text with its full expected message, including line and column.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of file, expected a JSON object at line 1 column 1"},
      {"  \n ", "unexpected end of file, expected a JSON object at line 2 column 2"},
      {"[]", "invalid type: array, expected a JSON object at line 1 column 1"},
      {"\"x\"", "invalid type: string, expected a JSON object at line 1 column 1"},
      {"7", "invalid type: number, expected a JSON object at line 1 column 1"},
      {"nul", "unexpected 'n', expected a JSON object at line 1 column 1"},
      {"{\"a\": 1}", "invalid type: number, expected an array of byte values at line 1 column 7"},
      {"{\"a\": {}}", "invalid type: object, expected an array of byte values at line 1 column 7"},
      {"{\"a\": null}", "invalid type: null, expected an array of byte values at line 1 column 7"},
      {"{\"a\": [256]}",
       "invalid value: 256, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [-1]}", "invalid value: -1, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [-0]}", "invalid value: -0, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [1.0]}",
       "invalid value: 1.0, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [1e2]}",
       "invalid value: 1e2, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [1e400]}",
       "invalid value: 1e400, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [1.]}", "invalid number at line 1 column 8"},
      {"{\"a\": [-]}", "invalid number at line 1 column 8"},
      {"{\"a\": [01]}", "unexpected '1', expected ',' or ']' at line 1 column 9"},
      {"{\"a\": [\"1\"]}",
       "invalid type: string, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [true]}",
       "invalid type: boolean, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\"a\": [[1]]}",
       "invalid type: array, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\n  \"a\": [\n    1,\n    -7\n  ]\n}",
       "invalid value: -7, expected an integer from 0 to 255 at line 4 column 5"},
      // Columns count characters, not bytes.
      {"{\"\xC3\xA9\": 1}",
       "invalid type: number, expected an array of byte values at line 1 column 7"},
      {"{\"a\": [1,",
       "unexpected end of file, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"a\": [1", "unexpected end of file, expected ',' or ']' at line 1 column 9"},
      {"{\"a\" [1]}", "unexpected '[', expected ':' at line 1 column 6"},
      {"{\"a\": [1] \"b\": []}", "unexpected '\"', expected ',' or '}' at line 1 column 11"},
      {"{\"a\": [1],}",
       "unexpected '}', expected a member name in double quotes at line 1 column 11"},
      {"{1: []}", "unexpected '1', expected a member name in double quotes at line 1 column 2"},
      {"{} x", "unexpected 'x', expected the end of the file at line 1 column 4"},
      {"{}{}", "unexpected '{', expected the end of the file at line 1 column 3"},
      {"{} \xC3\xA9", "unexpected byte 0xC3, expected the end of the file at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
      {std::string("{}\0", 3),
       "unexpected NUL byte, expected the end of the file at line 1 column 3"},
      {std::string("{\"a\0\": []}", 10),
       "unescaped control character U+0000 in a string at line 1 column 4"},
      {std::string("{\n\0", 3),
       "unexpected NUL byte, expected a member name in double quotes at line 2 column 1"},
      {"{\"a\tb\": []}", "unescaped control character U+0009 in a string at line 1 column 4"},
      {"{\"\xFF\": []}", "invalid UTF-8 at line 1 column 3"},
      {"{\"\xED\xA0\x80\": []}", "invalid UTF-8 at line 1 column 3"},
      {"{\"\xC3\": []}", "invalid UTF-8 at line 1 column 3"},
      {"{} \xFF", "unexpected byte 0xFF, expected the end of the file at line 1 column 4"},
      {"{\"a", "unexpected end of file in a string at line 1 column 4"},
      {"{\"\\x\": []}", "invalid escape in a string at line 1 column 3"},
      {"{\"\\u12\": []}", "invalid \\u escape in a string at line 1 column 7"},
      {"{\"\\udc00\": []}", "unpaired surrogate in a string at line 1 column 3"},
      {"{\"\\ud800x\": []}", "unpaired surrogate in a string at line 1 column 3"},
      {"{\"\\ud800\\u0041\": []}", "unpaired surrogate in a string at line 1 column 3"},
      // What an error quotes from the file is cut short.
      {"{\"a\": [" + std::string(1000000, '9') + "]}",
       "invalid value: 999999999999999999999999…, expected an integer from 0 to 255 at line 1 "
       "column 8"},
  };
  for (const auto& c : cases) {
    // Only the start of the text is traced, so the million-digit case stays readable.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto read = parse_registry_text(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(c.message, read.error().message());
    // The lookup reads the whole text the same way, and text that arrives
    // in pieces reads as text that arrives whole.
    const auto found = find_in_registry_text(c.text, "a");
    ASSERT_FALSE(found);
    EXPECT_EQ(c.message, found.error().message());
    // Reading in pieces skips the million-digit case.
    if (c.text.size() < 1000) {
      // Pieces of at most 3 bytes and a 4-byte buffer cut every token, yet the message must match
      // the whole-text one.
      const auto pieces = read_registry_text(in_pieces(c.text, 3), 0, 4);
      ASSERT_FALSE(pieces);
      EXPECT_EQ(c.message, pieces.error().message());
    }
  }
}

// Each case runs on one thread and, as a large registry is read, with the
// reading on a second thread.
class RegistryTextThreadsTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::size_t size_hint() const { return GetParam(); }
};

// 0 keeps reading on this thread; kTwoThreadsFrom is the smallest hint that moves it to a second
// thread.
INSTANTIATE_TEST_SUITE_P(OneOrTwoThreads, RegistryTextThreadsTest,
                         ::testing::Values(std::size_t{0}, kTwoThreadsFrom));

TEST_P(RegistryTextThreadsTest, ReadsTextLargerThanItsBufferInPiecesOfAnySize) {
  RegistryMap map;
  for (int i = 0; i < 20000; ++i)
    map.emplace("user" + std::to_string(i) + ".qorva\n\u00e9\xC3\xA9", counting_bytes(i % 40));
  // The key is 3 << 20 characters, longer than the 64-byte buffer and kReadBuffer, so the buffer
  // must grow for this member.
  map.emplace(std::string(3 << 20, 'k'), Bytes{1});  // larger than the buffer
  const std::string text = render_registry_text(map);
  // Pieces of up to 4 MiB, 4096 bytes and 7 bytes.
  for (const std::size_t largest : {std::size_t{1} << 22, std::size_t{4096}, std::size_t{7}}) {
    SCOPED_TRACE(largest);
    const auto read = read_registry_text(in_pieces(text, largest), size_hint(), 64);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(map, *read);
  }
  // An error far into the text names its place there.
  const std::string broken = text.substr(0, text.size() - 1) + "x";
  const std::size_t lines = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  EXPECT_EQ(
      "unexpected 'x', expected ',' or '}' at line " + std::to_string(lines + 1) + " column 1",
      read_registry_text(in_pieces(broken, 4096), size_hint()).error().message());
}

TEST_P(RegistryTextThreadsTest, ASourcesErrorEndsTheReadingAsItIs) {
  RegistryMap map;
  for (int i = 0; i < 50000; ++i)
    map.emplace("user" + std::to_string(i) + ".qorva", counting_bytes(32));
  const std::string text = render_registry_text(map);
  // 0 fails on the first call, 1000 fails inside the first members, and half the text fails deep
  // in the reading, on the second thread when it is used.
  for (const std::size_t fails_after : {std::size_t{0}, std::size_t{1000}, text.size() / 2}) {
    SCOPED_TRACE(fails_after);
    std::size_t given = 0;
    const auto read = read_registry_text(
        [&](char* buffer, std::size_t size) -> Result<std::size_t> {
          // Once fails_after bytes have been given, every later call fails.
          if (given >= fails_after)
            return fail("Input/output error");
          // The last good piece is cut so that no byte past fails_after is given.
          const std::size_t n = std::min(size, fails_after - given);
          std::copy_n(text.data() + given, n, buffer);
          given += n;
          return n;
        },
        size_hint());
    ASSERT_FALSE(read);
    // The source's message comes back unchanged, with no line or column added.
    EXPECT_EQ("Input/output error", read.error().message());
  }
}

TEST(RegistryTextTest, DeepAndLongInputsEndInAnErrorNotACrash) {
  // 200000 nested brackets, at top level and as a member's value, must be refused without
  // exhausting the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(parse_registry_text(deep));
  EXPECT_FALSE(parse_registry_text("{\"a\": " + deep + "}"));
  // A million-character name is accepted and yields one entry.
  const auto long_key = parse_registry_text("{\"" + std::string(1000000, 'k') + "\": [1]}");
  ASSERT_TRUE(long_key);
  EXPECT_EQ(1u, long_key->size());
}

// Any text, however mangled, reads as a plain JSON parser and the shape rules
// would read it, or is refused by both.
TEST(RegistryTextTest, AgreesWithAPlainReadingOnMutatedTexts) {
  const std::string seeds[] = {
      "{\n  \"alice.qorva\": [\n    0,\n    17,\n    255\n  ],\n  \"bob.com\": []\n}",
      "{\"a\":[1,2,3],\"b\":[],\"a\":[250]}",
      " {\t\"k\"\r\n:\n[ 9 ,\t10\n, 199 ] } ",
      "{\"q\\\"\\\\\\u0041[1]\": [100], \"[2, 3]\": [2]}",
      "{\"x\": [[1]], \"y\": {}, \"z\": [1.5, -0, 1e2]}",
      "{\"\\ud83d\\udf1b\\u00e9\": [0], \"\xC3\xA9\": [1]}",
  };
  // The length 35 is given because the alphabet contains a NUL. The literal is split so that
  // "audn" is not read as more hex digits of the preceding \x escape.
  const std::string alphabet(
      "0123456789,[]{}\"\\-+.eE :\n\t\r\0\xFF\xC3\xA9"
      "audn",
      35);
  // A fixed seed makes every failing text reproducible.
  std::mt19937 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    // One to three edits per text.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // Positions run from 0 to the size, so insertion can append. Replacement and erasure skip
      // that last position.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size())
            text[at] = c;
          break;
        default:
          if (at < text.size())
            text.erase(at, 1);
      }
    }
    // Only success and the resulting map are compared with the plain reading; its error messages
    // are not.
    const auto expected = testing::plain_registry_reading(text);
    const auto read = parse_registry_text(text);
    ASSERT_EQ(expected.has_value(), read.has_value())
        << ::testing::PrintToString(text) << (read ? "" : read.error().message());
    if (expected) {
      ASSERT_EQ(*expected, *read) << ::testing::PrintToString(text);
    }
    // A different seed each round changes where the pieces fall, and buffers of 8 to 15 bytes cut
    // tokens at varied places.
    const auto pieces =
        read_registry_text(in_pieces(text, 8, static_cast<std::uint32_t>(i)), 0, 8 + i % 8);
    // The piecewise reading must give a result equal to the whole-text reading.
    ASSERT_EQ(read, pieces) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qorva::registry
