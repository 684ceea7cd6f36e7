/*
 * Checks UTF-8 validity, the length of the well-formed prefix and lossy decoding against
 * hand-built byte strings. These cover overlong forms, surrogates, values above U+10FFFF,
 * truncation and stray bytes.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace qorva::utf8 {
namespace {

TEST(Utf8Test, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"alice.qorva", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x9C\x9B", true},   // U+1F71B
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\xFF", false},
      {"\x80", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the raw input bytes.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, is_valid(c.text));
  }
}

TEST(Utf8Test, ValidPrefixEndsAtTheFirstIllFormedSequence) {
  EXPECT_EQ(0u, valid_prefix_length(""));
  EXPECT_EQ(6u, valid_prefix_length("caf\xC3\xA9!"));
  // The prefix stops before the 0xFF, after three ASCII bytes and one two-byte sequence: 3 + 2 =
  // 5.
  EXPECT_EQ(5u, valid_prefix_length("caf\xC3\xA9\xFF"));
  // The two bytes of the incomplete sequence at the end are not counted.
  EXPECT_EQ(2u, valid_prefix_length("ab\xE2\x82"));  // truncated at the end
}

TEST(Utf8Test, LossyDecodingReplacesEachMaximalBadSubpart) {
  EXPECT_EQ("ab", decode_lossy("ab"));
  // A single bad byte between ASCII letters becomes exactly one U+FFFD.
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      decode_lossy("a\xFF"
                   "b"));
  // A truncated three-byte sequence is one subpart, the stray byte another.
  EXPECT_EQ(
      "\xEF\xBF\xBD\xEF\xBF\xBD"
      "x",
      decode_lossy("\xE2\x82\xFF"
                   "x"));
  // The truncated pair is one maximal subpart. The 'A' is kept because it cannot continue the
  // sequence.
  EXPECT_EQ(
      "\xEF\xBF\xBD"
      "A",
      decode_lossy("\xE2\x82"
                   "A"));
  EXPECT_EQ("caf\xC3\xA9", decode_lossy("caf\xC3\xA9"));
}

}  // namespace
}  // namespace qorva::utf8
