// Argon2id (RFC 9106, version 0x13) over caller-supplied working memory,
// with the lanes filled by several threads and the block function chosen by
// what the processor supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "crypto/argon2_block.h"

namespace qorva::crypto::argon2id {

struct Params {
  std::uint32_t memory_kib = 0;  // m; at least 8 per lane
  std::uint32_t passes = 0;      // t; at least 1
  std::uint32_t lanes = 0;       // p; 1 to 2^24 - 1
  std::uint32_t threads = 1;     // how many threads fill the lanes; does not change the tag
};

// The working memory an evaluation with these parameters needs: m rounded
// down to a multiple of 4 p blocks, in bytes.
std::size_t memory_bytes(const Params& params);

// Checks what libargon2 checks, with its texts: "Salt is too short",
// "Memory cost is too small", "Time cost is too small", "Too few lanes",
// "Too many lanes", "Output is too short", ...
Status check_inputs(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                    const Params& params, std::size_t tag_size);

// Computes the tag (its size is the tag length, 4 bytes or more) into `tag`.
// `memory` holds memory_bytes(params) bytes, aligned to 64; its contents on
// entry do not matter and on return are the filled blocks. Blocks the
// calling thread; up to min(threads, lanes) - 1 threads of its own help and
// have ended when it returns (fewer, down to none, when the system refuses
// threads; the tag is the same). Fails only with check_inputs's errors.
Status hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
            const Params& params, std::span<std::uint8_t> tag, Block* memory,
            Kernel kernel = best_kernel());

}  // namespace qorva::crypto::argon2id
