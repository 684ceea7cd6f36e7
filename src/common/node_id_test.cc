/*
 * Checks the full and short hex forms on a patterned ID and on inputs shorter than eight bytes.
 */
#include "common/node_id.h"

#include <gtest/gtest.h>

namespace qorva {
namespace {

TEST(NodeIdTest, FullAndShortForms) {
  NodeId id{};
  // Byte i is 8i+10, so the first bytes are 0x0a, 0x12, 0x1a, 0x22 and so on, which gives the
  // expected sixteen-digit prefix.
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(i * 8 + 0x0a);
  const std::string full = full_node_id(id);
  ASSERT_EQ(64u, full.size());
  EXPECT_EQ("0a121a222a323a42", full.substr(0, 16));
  EXPECT_EQ(full.substr(0, 16), short_node_id(id));
  EXPECT_EQ("00ff10", to_hex(std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
}

TEST(NodeIdTest, ShortFormOfAShortValueShowsWhatThereIs) {
  EXPECT_EQ("abcd", short_node_id(std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ("", short_node_id(std::vector<std::uint8_t>{}));
}

}  // namespace
}  // namespace qorva
