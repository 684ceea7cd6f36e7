// The Argon2 block function with AVX2: rotations by byte shuffles and shifts.
#include <immintrin.h>

#include <cstdint>

#include "crypto/argon2_block.h"

namespace qorva::crypto::argon2id {
namespace {

inline __m256i rotr24(__m256i x) {
  // _mm256_shuffle_epi8 picks bytes only within each 128-bit half, so the mask repeats for both
  // halves; a byte shuffle works because 24 bits is a whole number of bytes.
  const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                         5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr16(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                         4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr63(__m256i x) {
  // Rotating right by 63 is rotating left by 1: x + x shifts left by one and x >> 63 brings the
  // top bit to bit 0, so 0x8000000000000001 becomes 0x3.
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

}  // namespace

#include "crypto/argon2_block_simd.inc"

void fill_block_avx2(const Block& prev, const Block& ref, Block& next, bool with_xor) {
  // with_xor and the no-alias rule of FillBlockFn pass through unchanged.
  fill_block_simd(prev.words.data(), ref.words.data(), next.words.data(), with_xor);
}

}  // namespace qorva::crypto::argon2id
