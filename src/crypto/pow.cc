// The registration token is the PHC string of one Argon2id evaluation
// (m = 1 GiB, t = 1, p = 4, 32-byte tag, version 0x13).
// The password is the salt text followed by the node ID; the salt is the
// B64-decoded salt text, and the PHC string carries the salt text unchanged.
//
// The evaluation is our own (crypto/argon2id.h), with the block function
// vectorised where the processor allows, on one 2 MiB-aligned mapping
// (crypto/working_memory.h) that a registration may keep between its
// evaluations. The four lanes are filled by up to four threads (one per
// available core). Lanes are part of the hash definition; threads only
// decide how the lanes are scheduled, so the result is the same for any
// count.
#include "crypto/pow.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "crypto/argon2id.h"
#include "crypto/random.h"
#include "crypto/working_memory.h"

namespace qorva::crypto::pow {
namespace {

constexpr std::uint32_t kMemoryKiB = 1u << 20;
constexpr std::uint32_t kIterations = 1;
constexpr std::uint32_t kLanes = 4;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kChallengeSaltSize = 16;

// A PHC salt text has 4 to 64 characters.
constexpr std::size_t kMinSaltText = 4;
constexpr std::size_t kMaxSaltText = 64;
constexpr std::size_t kMaxSaltBytes = kMaxSaltText * 3 / 4;

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// B64 as the PHC string format uses it: standard alphabet, no padding.
std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kB64Alphabet[(v >> 18) & 63];
    text += kB64Alphabet[(v >> 12) & 63];
    text += kB64Alphabet[(v >> 6) & 63];
    text += kB64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    text += kB64Alphabet[(v >> 18) & 63];
    text += kB64Alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text += kB64Alphabet[(v >> 18) & 63];
    text += kB64Alphabet[(v >> 12) & 63];
    text += kB64Alphabet[(v >> 6) & 63];
  }
  return text;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Decodes unpadded B64 into `out` and gives the number of bytes, or nothing
// when the text is not canonical B64: a character outside the alphabet, a
// length of 4n+1, or unused low bits in the last character that are not zero
// (so that each byte string has exactly one salt text).
std::optional<std::size_t> b64_decode(std::string_view text,
                                      std::array<std::uint8_t, kMaxSaltBytes>& out) {
  if (text.size() % 4 == 1 || text.size() * 3 / 4 > out.size())
    return std::nullopt;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t size = 0;
  for (const char c : text) {
    const int value = b64_value(c);
    if (value < 0)
      return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out[size++] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  if (bits != 0)
    return std::nullopt;
  return size;
}

bool is_salt_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '.' || c == '-';
}

// Why `salt` is not a PHC salt text, or nothing when it is one.
std::optional<std::string> salt_text_problem(std::string_view salt) {
  if (salt.size() < kMinSaltText || salt.size() > kMaxSaltText) {
    return fmt::format("salt must have {} to {} characters, not {}", kMinSaltText, kMaxSaltText,
                       salt.size());
  }
  for (const char c : salt) {
    if (is_salt_char(c))
      continue;
    const auto byte = static_cast<unsigned char>(c);
    const std::string shown =
        byte >= 0x20 && byte < 0x7f ? fmt::format("'{}'", c) : fmt::format("byte 0x{:02x}", byte);
    return fmt::format("salt contains {}; allowed are letters, digits, '+', '/', '.' and '-'",
                       shown);
  }
  return std::nullopt;
}

// The cores this process may run on, which in a container or under taskset
// can be fewer than the machine has.
std::uint32_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return static_cast<std::uint32_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string token_prefix() {
  return fmt::format("$argon2id$v=19$m={},t={},p={}$", kMemoryKiB, kIterations, kLanes);
}

}  // namespace

Result<PowChallenge> PowChallenge::create(std::uint8_t difficulty) {
  std::array<std::uint8_t, kChallengeSaltSize> salt_bytes{};
  if (auto filled = fill_random(salt_bytes); !filled)
    return std::unexpected(std::move(filled.error()));
  PowChallenge challenge;
  challenge.salt = b64_encode(salt_bytes);
  auto now = unix_seconds();
  if (!now)
    return std::unexpected(std::move(now.error()));
  challenge.created_at = *now;
  challenge.difficulty = difficulty;
  return challenge;
}

Result<std::vector<std::uint8_t>> decode_salt_text(std::string_view salt) {
  if (auto problem = salt_text_problem(salt))
    return fail("Invalid salt encoding: " + *problem);
  std::array<std::uint8_t, kMaxSaltBytes> bytes{};
  const std::optional<std::size_t> size = b64_decode(salt, bytes);
  if (!size)
    return fail("Argon2 hash error: salt is not valid B64");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + *size);
}

Result<std::string> generate_registration_token(const NodeId& node_id, std::string_view salt) {
  Result<std::vector<std::uint8_t>> salt_bytes = decode_salt_text(salt);
  if (!salt_bytes)
    return std::unexpected(std::move(salt_bytes.error()));

  std::array<std::uint8_t, kMaxSaltText + kNodeIdSize> password{};
  std::copy(salt.begin(), salt.end(), password.begin());
  std::copy(node_id.begin(), node_id.end(), password.begin() + salt.size());
  std::array<std::uint8_t, kTagSize> tag{};

  const argon2id::Params params{.memory_kib = kMemoryKiB,
                                .passes = kIterations,
                                .lanes = kLanes,
                                .threads = std::min(kLanes, available_cores())};
  const std::span<const std::uint8_t> password_bytes(password.data(), salt.size() + node_id.size());
  // The inputs (a salt under 8 bytes among them) are checked before any
  // memory is taken.
  Status hashed = argon2id::check_inputs(password_bytes, *salt_bytes, params, tag.size());
  if (hashed) {
    auto memory = WorkingMemory::acquire(argon2id::memory_bytes(params));
    if (memory) {
      hashed = argon2id::hash(password_bytes, *salt_bytes, params, tag,
                              reinterpret_cast<argon2id::Block*>(memory->data()));
    } else {
      hashed = std::unexpected(std::move(memory.error()));
    }
  }
  OPENSSL_cleanse(password.data(), password.size());
  if (!hashed) {
    OPENSSL_cleanse(tag.data(), tag.size());
    return fail("Argon2 hash error: " + hashed.error().message());
  }

  std::string token = token_prefix();
  token += salt;
  token += '$';
  token += b64_encode(tag);
  OPENSSL_cleanse(tag.data(), tag.size());
  return token;
}

bool verify_registration_token(const NodeId& node_id, std::string_view salt,
                               std::string_view token) {
  const Result<std::string> expected = generate_registration_token(node_id, salt);
  if (!expected)
    return false;
  // The lengths are public (every token for a salt has the same length);
  // only the bytes are compared in constant time.
  if (expected->size() != token.size())
    return false;
  return CRYPTO_memcmp(expected->data(), token.data(), token.size()) == 0;
}

}  // namespace qorva::crypto::pow
