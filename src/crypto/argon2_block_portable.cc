// The Argon2 block function in plain C++, and the choice among the variants.
#include <bit>

#include "crypto/argon2_block.h"

namespace qorva::crypto::argon2id {
namespace {

// The BlaMka mixing: Blake2b's addition with an extra product of the low
// halves, which makes the function costly to compute in custom hardware.
inline std::uint64_t blamka(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t product = (a & 0xffffffffu) * (b & 0xffffffffu);
  return a + b + 2 * product;
}

inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
  a = blamka(a, b);
  d = std::rotr(d ^ a, 32);
  c = blamka(c, d);
  b = std::rotr(b ^ c, 24);
  a = blamka(a, b);
  d = std::rotr(d ^ a, 16);
  c = blamka(c, d);
  b = std::rotr(b ^ c, 63);
}

// Blake2b's round without a message, over 16 words given by their indices
// in `w`.
inline void round(std::uint64_t* w, const std::array<int, 16>& at) {
  auto v = [&](int i) -> std::uint64_t& { return w[at[i]]; };
  mix(v(0), v(4), v(8), v(12));
  mix(v(1), v(5), v(9), v(13));
  mix(v(2), v(6), v(10), v(14));
  mix(v(3), v(7), v(11), v(15));
  mix(v(0), v(5), v(10), v(15));
  mix(v(1), v(6), v(11), v(12));
  mix(v(2), v(7), v(8), v(13));
  mix(v(3), v(4), v(9), v(14));
}

bool cpu_has(Kernel kernel) {
#if defined(QORVA_X86_KERNELS)
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }
  return false;
#else
  return kernel == Kernel::portable;
#endif
}

}  // namespace

void fill_block_portable(const Block& prev, const Block& ref, Block& next, bool with_xor) {
  Block r;
  for (std::size_t i = 0; i < kBlockWords; ++i)
    r.words[i] = prev.words[i] ^ ref.words[i];
  Block result = r;
  if (with_xor) {
    for (std::size_t i = 0; i < kBlockWords; ++i)
      result.words[i] ^= next.words[i];
  }
  // The block is an 8x8 matrix of 16-byte registers: first each row of
  // 16 words, then each column of 8 word pairs, goes through one round.
  for (int row = 0; row < 8; ++row) {
    std::array<int, 16> at;
    for (int i = 0; i < 16; ++i)
      at[i] = 16 * row + i;
    round(r.words.data(), at);
  }
  for (int column = 0; column < 8; ++column) {
    std::array<int, 16> at;
    for (int i = 0; i < 8; ++i) {
      at[2 * i] = 2 * column + 16 * i;
      at[2 * i + 1] = 2 * column + 16 * i + 1;
    }
    round(r.words.data(), at);
  }
  for (std::size_t i = 0; i < kBlockWords; ++i)
    next.words[i] = result.words[i] ^ r.words[i];
}

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return "portable";
    case Kernel::avx2:
      return "avx2";
    case Kernel::avx512:
      return "avx512";
  }
  return "unknown";
}

bool kernel_available(Kernel kernel) {
  return cpu_has(kernel);
}

Kernel best_kernel() {
  static const Kernel best = [] {
    if (kernel_available(Kernel::avx512))
      return Kernel::avx512;
    if (kernel_available(Kernel::avx2))
      return Kernel::avx2;
    return Kernel::portable;
  }();
  return best;
}

FillBlockFn fill_block_function(Kernel kernel) {
  switch (kernel) {
#if defined(QORVA_X86_KERNELS)
    case Kernel::avx2:
      return fill_block_avx2;
    case Kernel::avx512:
      return fill_block_avx512;
#endif
    default:
      return fill_block_portable;
  }
}

}  // namespace qorva::crypto::argon2id
