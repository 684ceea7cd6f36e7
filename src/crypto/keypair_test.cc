#include "crypto/keypair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <utility>

namespace qorva::crypto::keypair {
namespace {

QORVAKeyPair::Seed seed_from_hex(std::string_view hex) {
  QORVAKeyPair::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return seed;
}

TEST(KeyPairTest, Sha3IsFips202NotKeccak) {
  EXPECT_EQ("55be0a8467d9704c5e3ce17aee3006f5b7f2f1221fbeb2af88d21185cae501ec",
            full_node_id(sha3_256("alice.qorva")));
  // Keccak-256 of the empty text would be c5d24601...
  EXPECT_EQ("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
            full_node_id(sha3_256("")));
}

// The node IDs are SHA3-256 of the public keys, computed apart from this
// program (Python's hashlib.sha3_256).
TEST(KeyPairTest, Rfc8032SeedsGiveTheirPublicKeysAndNodeIds) {
  struct Case {
    std::string_view seed;
    std::string_view public_key;
    std::string_view node_id;
  };
  const Case cases[] = {
      // RFC 8032 section 7.1, tests 1 and 2.
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "054f341a2fa584bb0c540fbf5232fcef6f76c5d5eb6a0663bacf8ccccf0d092b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "b4f403514003c9ce67e0c3552e21ebfde117f88a550a03f1a387bfb495c0a35d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const QORVAKeyPair pair = QORVAKeyPair::from_seed(seed_from_hex(c.seed));
    EXPECT_EQ(c.public_key, to_hex(pair.verifying_key()));
    EXPECT_EQ(c.node_id, full_node_id(pair.get_node_id()));
  }
}

TEST(KeyPairTest, GeneratedPairsAreDistinct) {
  const QORVAKeyPair first = QORVAKeyPair::generate();
  const QORVAKeyPair second = QORVAKeyPair::generate();
  EXPECT_NE(first.verifying_key(), second.verifying_key());
  EXPECT_NE(first.get_node_id(), second.get_node_id());
  // The digest, checked against known answers above, of the key's bytes.
  EXPECT_EQ(sha3_256(first.verifying_key()), first.get_node_id());
}

TEST(KeyPairTest, MovingKeepsTheIdentity) {
  QORVAKeyPair original = QORVAKeyPair::generate();
  const NodeId id = original.get_node_id();
  QORVAKeyPair moved(std::move(original));
  EXPECT_EQ(id, moved.get_node_id());
  QORVAKeyPair assigned = QORVAKeyPair::generate();
  assigned = std::move(moved);
  EXPECT_EQ(id, assigned.get_node_id());
}

// Whether the seed's bytes still stand anywhere in `storage`.
bool holds(std::span<const std::byte> storage, const QORVAKeyPair::Seed& seed) {
  const auto bytes = std::as_bytes(std::span(seed));
  return !std::ranges::search(storage, bytes).empty();
}

TEST(KeyPairTest, TheSeedIsWipedWhenReleasedAndWhenMovedFrom) {
  const auto seed =
      seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

  // The key pair lives in storage of our own, so its bytes can be read after
  // the destructor has run.
  alignas(QORVAKeyPair) std::byte storage[sizeof(QORVAKeyPair)];
  auto* pair = new (storage) QORVAKeyPair(QORVAKeyPair::from_seed(seed));
  ASSERT_TRUE(holds(storage, seed));
  pair->~QORVAKeyPair();
  EXPECT_FALSE(holds(storage, seed));

  alignas(QORVAKeyPair) std::byte source[sizeof(QORVAKeyPair)];
  auto* original = new (source) QORVAKeyPair(QORVAKeyPair::from_seed(seed));
  QORVAKeyPair moved(std::move(*original));
  EXPECT_FALSE(holds(source, seed));
  EXPECT_EQ(QORVAKeyPair::from_seed(seed).get_node_id(), moved.get_node_id());
  original->~QORVAKeyPair();
}

}  // namespace
}  // namespace qorva::crypto::keypair
