// The registration token: a proof of work that binds a node ID to a fresh
// random salt through one memory-hard Argon2id evaluation (1 GiB, t=1, p=4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/node_id.h"

namespace qorva::crypto::pow {

struct PowChallenge {
  std::string salt;              // 16 random bytes, B64 without padding: 22 characters
  std::uint64_t created_at = 0;  // seconds since the Unix epoch
  std::uint8_t difficulty = 0;   // shown to the user; the work does not depend on it

  // A fresh salt stamped with the current time. Fails when the random source
  // or the clock fails.
  static Result<PowChallenge> create(std::uint8_t difficulty);
};

// The salt bytes that a PHC salt text stands for. Fails with "Invalid salt
// encoding: {}" when the text is not 4 to 64 characters of [A-Za-z0-9+/.-],
// or "Argon2 hash error: {}" when it is not canonical unpadded B64.
Result<std::vector<std::uint8_t>> decode_salt_text(std::string_view salt);

// The PHC string of Argon2id over the salt text's bytes followed by the node
// ID, salted with the B64-decoded salt text. Deterministic. Blocks the
// calling thread for one evaluation, whose four lanes run on up to four
// short-lived threads of its own (one per available core). The 1 GiB of
// working memory is mapped and released within the call, unless a
// KeepWorkingMemory (crypto/working_memory.h) lives: then the mapping stays
// for the next evaluation. Fails with "Invalid salt encoding: {}" when the
// salt text is not 4 to 64 characters of [A-Za-z0-9+/.-], or "Argon2 hash
// error: {}" when it is not canonical B64, decodes to fewer than 8 bytes, or
// the memory cannot be had.
Result<std::string> generate_registration_token(const NodeId& node_id, std::string_view salt);

// True when generate_registration_token gives exactly `token` for this node
// ID and salt; a failure to compute counts as false. Compares in constant time.
bool verify_registration_token(const NodeId& node_id, std::string_view salt,
                               std::string_view token);

}  // namespace qorva::crypto::pow
