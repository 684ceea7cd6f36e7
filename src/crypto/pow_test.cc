#include "crypto/pow.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/keypair.h"

// Each Argon2id evaluation takes 1 GiB and about a second: the tests that
// need one share it, and the cases that must fail are chosen so that they
// fail before any memory is taken.

namespace qorva::crypto::pow {
namespace {

constexpr std::string_view kSalt = "c29tZXNhbHRzb21lc2FsdA";  // "somesaltsomesalt"
constexpr std::string_view kToken =
    "$argon2id$v=19$m=1048576,t=1,p=4$c29tZXNhbHRzb21lc2FsdA$"
    "YtPSOQTzq7SDPTz2pR+L1WgrIW/zjQdCESCYKAMkAqw";

NodeId alice_id() {
  return keypair::sha3_256("alice.qorva");
}

TEST(PowTest, KnownTokenIsComputedAndVerified) {
  const NodeId id = alice_id();
  const Result<std::string> token = generate_registration_token(id, kSalt);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(kToken, *token);
  ASSERT_EQ(99u, token->size());
  EXPECT_TRUE(token->starts_with("$argon2id$v=19$m=1048576,t=1,p=4$"));
  // Fields: "", "argon2id", "v=19", "m=1048576,t=1,p=4", salt, hash.
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = token->find('$', start)) != std::string::npos; start = end + 1) {
    fields.push_back(token->substr(start, end - start));
  }
  fields.push_back(token->substr(start));
  ASSERT_EQ(6u, fields.size());
  EXPECT_EQ(kSalt, fields[4]);
  EXPECT_EQ(43u, fields[5].size());

  EXPECT_TRUE(verify_registration_token(id, kSalt, *token));

  std::string changed_token = *token;
  changed_token.back() = changed_token.back() == 'w' ? 'x' : 'w';
  EXPECT_FALSE(verify_registration_token(id, kSalt, changed_token));

  EXPECT_FALSE(verify_registration_token(id, kSalt, *token + "\n"));

  NodeId other_id = id;
  other_id[31] ^= 0x01;
  EXPECT_FALSE(verify_registration_token(other_id, kSalt, *token));

  std::string other_salt(kSalt);
  other_salt[0] = 'd';
  EXPECT_FALSE(verify_registration_token(id, other_salt, *token));
}

// A second answer, from the reference implementation, for another node ID
// and a salt whose bytes use every bit of the last salt character.
TEST(PowTest, SecondKnownToken) {
  const Result<std::string> token =
      generate_registration_token(keypair::sha3_256("bob.com"), "q8Kj2mX0vLpR4tN7wYzA1g");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(
      "$argon2id$v=19$m=1048576,t=1,p=4$q8Kj2mX0vLpR4tN7wYzA1g$"
      "9DUWDTwHYaRHkuiYruvp2/8TlHm+h/p8ZS0o6dV2a1E",
      *token);
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

TEST(PowTest, ChallengesCarryFreshSixteenByteSalts) {
  const Result<PowChallenge> first = PowChallenge::create(4);
  const Result<PowChallenge> second = PowChallenge::create(255);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(first->salt, second->salt);
  EXPECT_EQ(4, first->difficulty);
  EXPECT_EQ(255, second->difficulty);
  EXPECT_GT(first->created_at, 1'700'000'000u);
  EXPECT_LE(first->created_at, second->created_at);
  for (const PowChallenge& challenge : {*first, *second}) {
    SCOPED_TRACE(challenge.salt);
    ASSERT_EQ(22u, challenge.salt.size());
    for (const char c : challenge.salt)
      EXPECT_TRUE(is_b64_char(c));
    // 22 characters carry 132 bits; 16 bytes use 128 of them, so the last
    // character's low four bits must be zero.
    EXPECT_NE(std::string_view("AQgw").find(challenge.salt.back()), std::string_view::npos);
  }
}

TEST(PowTest, UnacceptableSaltsFailBeforeHashing) {
  struct Case {
    std::string salt;
    std::string error;
  };
  const Case cases[] = {
      {"abc", "Invalid salt encoding: salt must have 4 to 64 characters, not 3"},
      {std::string(65, 'A'), "Invalid salt encoding: salt must have 4 to 64 characters, not 65"},
      {"", "Invalid salt encoding: salt must have 4 to 64 characters, not 0"},
      {"abcd!efgh",
       "Invalid salt encoding: salt contains '!'; allowed are letters, digits, '+', '/', '.' and "
       "'-'"},
      {"abcd\nefgh",
       "Invalid salt encoding: salt contains byte 0x0a; allowed are letters, digits, '+', '/', "
       "'.' and '-'"},
      // Allowed in a PHC salt text but not B64.
      {"abcd.efgh", "Argon2 hash error: salt is not valid B64"},
      {"abcd-efgh", "Argon2 hash error: salt is not valid B64"},
      // 4n+1 characters cannot be B64.
      {"abcdefghi", "Argon2 hash error: salt is not valid B64"},
      // 23 characters carry 17 bytes and two spare bits, which "B" sets.
      {"c29tZXNhbHRzb21lc2FsdAB", "Argon2 hash error: salt is not valid B64"},
      // 8 valid characters decode to 6 bytes, under the minimum of 8.
      {"c29tZXNh", "Argon2 hash error: Salt is too short"},
  };
  const NodeId id = alice_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    const Result<std::string> token = generate_registration_token(id, c.salt);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(c.error, token.error().message());
    EXPECT_FALSE(verify_registration_token(id, c.salt, kToken));
  }
}

// VmData of this process in bytes: the private writable mappings that
// RLIMIT_DATA limits.
std::uint64_t data_mapping_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmData:"))
      return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs in a child process: with a data limit that leaves less than the 1 GiB
// of one evaluation, the working memory cannot be mapped. Prints the error
// and exits 0, or exits non-zero when the limit cannot be set or hashing
// succeeds.
[[noreturn]] void hash_with_too_little_memory() {
  const std::uint64_t limit = data_mapping_bytes() + (std::uint64_t{256} << 20);
  const rlimit data{limit, limit};
  if (setrlimit(RLIMIT_DATA, &data) != 0)
    std::_Exit(2);
  const Result<std::string> token = generate_registration_token(alice_id(), kSalt);
  if (token.has_value())
    std::_Exit(3);
  std::fprintf(stderr, "%s\n", token.error().message().c_str());
  std::_Exit(0);
}

TEST(PowTest, MissingWorkingMemoryIsAnErrorNotACrash) {
  EXPECT_EXIT(hash_with_too_little_memory(), testing::ExitedWithCode(0),
              "Argon2 hash error: Memory allocation error");
}

}  // namespace
}  // namespace qorva::crypto::pow
