// The Argon2 block function with AVX-512 F and VL: the same 256-bit
// vectors as the AVX2 variant, with native 64-bit rotations.
#include <immintrin.h>

#include <cstdint>

#include "crypto/argon2_block.h"

namespace qorva::crypto::argon2id {
namespace {

inline __m256i rotr24(__m256i x) {
  return _mm256_ror_epi64(x, 24);
}

inline __m256i rotr16(__m256i x) {
  return _mm256_ror_epi64(x, 16);
}

inline __m256i rotr63(__m256i x) {
  return _mm256_ror_epi64(x, 63);
}

}  // namespace

#include "crypto/argon2_block_simd.inc"

void fill_block_avx512(const Block& prev, const Block& ref, Block& next, bool with_xor) {
  fill_block_simd(prev.words.data(), ref.words.data(), next.words.data(), with_xor);
}

}  // namespace qorva::crypto::argon2id
