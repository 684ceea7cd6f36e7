// The Argon2 compression function G over 1 KiB blocks, in one portable and
// two vectorised variants that give identical results.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qorva::crypto::argon2id {

inline constexpr std::size_t kBlockWords = 128;

// One 1 KiB block as 128 little-endian 64-bit words, aligned for the widest
// vector loads.
struct alignas(64) Block {
  std::array<std::uint64_t, kBlockWords> words;
};

// next = G(prev, ref), or next ^= G(prev, ref) when `with_xor` (the passes
// after the first, version 0x13). `next` may not alias `prev` or `ref`.
using FillBlockFn = void (*)(const Block& prev, const Block& ref, Block& next, bool with_xor);

enum class Kernel { portable, avx2, avx512 };

inline constexpr std::array<Kernel, 3> kAllKernels = {Kernel::portable, Kernel::avx2,
                                                      Kernel::avx512};

std::string_view kernel_name(Kernel kernel);

// Whether this build has the kernel and this processor can run it.
bool kernel_available(Kernel kernel);

// The fastest available kernel, chosen on the first call.
Kernel best_kernel();

// The kernel's block function; only for an available kernel.
FillBlockFn fill_block_function(Kernel kernel);

// The variants, each in its own translation unit compiled for its
// instruction set. Only called once the processor is known to have it.
void fill_block_portable(const Block& prev, const Block& ref, Block& next, bool with_xor);
void fill_block_avx2(const Block& prev, const Block& ref, Block& next, bool with_xor);
void fill_block_avx512(const Block& prev, const Block& ref, Block& next, bool with_xor);

}  // namespace qorva::crypto::argon2id
