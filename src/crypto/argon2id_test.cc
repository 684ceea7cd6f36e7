/*
 * Checks this Argon2id against libargon2 and the working-memory keeper against the mappings it
 * should keep or drop. The kernel suite runs once per entry of kAllKernels, skips those the
 * processor cannot run, compares each block function with the portable one, then compares whole
 * tags with the reference over a table of parameter sets. Plain tests check that bad inputs fail
 * with the reference texts before memory is touched, and that a kept mapping is reused only while
 * no evaluation holds it and is unmapped once both keeper and user are gone.
 */
#include "crypto/argon2id.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/argon2_block.h"
#include "crypto/working_memory.h"

// Our Argon2id against libargon2, the reference: same inputs, same tag,
// for every block function this processor can run.

namespace qorva::crypto::argon2id {
namespace {

// Deterministic bytes: byte i is seed + 31 i modulo 256, so seed 1 gives 1, 32, 63, 94, and so on.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return bytes;
}

std::vector<std::uint8_t> reference_tag(const std::vector<std::uint8_t>& password,
                                        const std::vector<std::uint8_t>& salt, const Params& params,
                                        std::size_t tag_size) {
  std::vector<std::uint8_t> tag(tag_size);
  // Zero-initialised so that every field not set below, such as the secret, associated data and
  // allocation callbacks, is empty or null.
  argon2_context context{};
  context.out = tag.data();
  context.outlen = static_cast<std::uint32_t>(tag.size());
  // The context's fields take non-const pointers.
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  // One libargon2 thread per lane; the thread count does not change the tag, so this need not
  // match params.threads.
  context.threads = params.lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  // EXPECT rather than ASSERT, so a failing reference still returns a tag and the comparison that
  // follows reports the mismatch.
  EXPECT_EQ(ARGON2_OK, rc) << argon2_error_message(rc);
  return tag;
}

// aligned_alloc memory is released with std::free.
struct FreeBlocks {
  void operator()(Block* blocks) const { std::free(blocks); }
};

std::unique_ptr<Block, FreeBlocks> allocate(const Params& params) {
  return std::unique_ptr<Block, FreeBlocks>(
      static_cast<Block*>(std::aligned_alloc(alignof(Block), memory_bytes(params))));
}

class Argon2idKernelTest : public testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!kernel_available(GetParam()))
      GTEST_SKIP() << "this processor cannot run the " << kernel_name(GetParam()) << " kernel";
  }
};

// Random blocks through each variant's block function and the portable one,
// with and without the xor of later passes.
TEST_P(Argon2idKernelTest, BlockFunctionMatchesPortable) {
  // A fixed seed makes every run draw the same blocks, so a failure can be reproduced.
  std::mt19937_64 random(7);
  const FillBlockFn fill = fill_block_function(GetParam());
  for (int round = 0; round < 50; ++round) {
    Block prev;
    Block ref;
    Block old;
    for (std::size_t i = 0; i < kBlockWords; ++i) {
      prev.words[i] = random();
      ref.words[i] = random();
      old.words[i] = random();
    }
    for (const bool with_xor : {false, true}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " with_xor " << with_xor);
      // Both results start from the same destination block, so the xor of later passes is compared
      // on identical input.
      Block expected = old;
      Block actual = old;
      fill_block_portable(prev, ref, expected, with_xor);
      fill(prev, ref, actual, with_xor);
      ASSERT_EQ(expected.words, actual.words);
    }
  }
}

TEST_P(Argon2idKernelTest, TagsMatchLibargon2) {
  struct Case {
    std::uint32_t memory_kib;
    std::uint32_t passes;
    std::uint32_t lanes;
    std::uint32_t threads;
    std::size_t password_size;
    std::size_t salt_size;
    std::size_t tag_size;
  };
  // Each field order is m, t, p, threads, password, salt and tag sizes.
  const Case cases[] = {
      // The smallest memory: two blocks per segment, all from H0 in slice 0.
      {8, 1, 1, 1, 0, 8, 32},
      {8, 3, 1, 1, 1, 8, 4},
      {32, 1, 4, 4, 54, 16, 32},
      // m not a multiple of 4p: rounded down.
      {37, 2, 2, 2, 5, 9, 16},
      {64, 3, 4, 2, 13, 16, 64},
      // A tag longer than one Blake2b digest goes through H' in pieces.
      {128, 1, 3, 3, 54, 48, 65},
      {256, 2, 4, 4, 128, 64, 100},
      // More than 128 blocks per segment: several address blocks per
      // data-independent segment.
      {1024, 1, 1, 1, 54, 16, 32},
      {1024, 2, 4, 3, 200, 33, 32},
      {2048, 1, 4, 2, 54, 16, 32},
      {4096, 3, 2, 2, 7, 12, 32},
      {4096, 1, 4, 4, 54, 16, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m=" << c.memory_kib << " t=" << c.passes << " p=" << c.lanes
                                    << " threads=" << c.threads << " password=" << c.password_size
                                    << " salt=" << c.salt_size << " tag=" << c.tag_size);
    // memory_bytes(params) sizes the allocation, so the case {37, 2, 2} needs 4 p = 8 as the unit,
    // and 37 rounds down to 32 blocks.
    const Params params{
        .memory_kib = c.memory_kib, .passes = c.passes, .lanes = c.lanes, .threads = c.threads};
    const auto password = pattern(c.password_size, 1);
    const auto salt = pattern(c.salt_size, 2);
    // Its contents need not be initialised; hash overwrites the blocks.
    const auto memory = allocate(params);
    std::vector<std::uint8_t> tag(c.tag_size);
    const Status hashed = hash(password, salt, params, tag, memory.get(), GetParam());
    ASSERT_TRUE(hashed.has_value()) << hashed.error().message();
    EXPECT_EQ(reference_tag(password, salt, params, c.tag_size), tag);
  }
}

// Names each instance after its kernel, so a failing run shows which block function it used.
INSTANTIATE_TEST_SUITE_P(AllKernels, Argon2idKernelTest, testing::ValuesIn(kAllKernels),
                         [](const testing::TestParamInfo<Kernel>& info) {
                           return std::string(kernel_name(info.param));
                         });

TEST(Argon2idTest, BadInputsFailWithTheReferenceTexts) {
  struct Case {
    std::size_t salt_size;
    Params params;
    std::size_t tag_size;
    std::string error;
  };
  // Each case breaks one rule; with four lanes, 31 KiB falls short of the 8 per lane that 4 lanes
  // need, that is 32.
  const Case cases[] = {
      {7, {.memory_kib = 64, .passes = 1, .lanes = 1}, 32, "Salt is too short"},
      {8, {.memory_kib = 64, .passes = 1, .lanes = 1}, 3, "Output is too short"},
      {8, {.memory_kib = 7, .passes = 1, .lanes = 1}, 32, "Memory cost is too small"},
      {8, {.memory_kib = 31, .passes = 1, .lanes = 4}, 32, "Memory cost is too small"},
      {8, {.memory_kib = 64, .passes = 0, .lanes = 1}, 32, "Time cost is too small"},
      {8, {.memory_kib = 64, .passes = 1, .lanes = 0}, 32, "Too few lanes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto salt = pattern(c.salt_size, 3);
    std::vector<std::uint8_t> tag(c.tag_size);
    // No memory is touched before the inputs are checked.
    const Status hashed = hash({}, salt, c.params, tag, nullptr);
    ASSERT_FALSE(hashed.has_value());
    EXPECT_EQ(c.error, hashed.error().message());
  }
}

// An address still mapped in this process.
bool is_mapped(const void* address) {
  // msync fails on a range that is not mapped, so success means the page at address is still
  // mapped.
  return msync(const_cast<void*>(address), 4096, MS_ASYNC) == 0;
}

TEST(WorkingMemoryTest, KeptMappingIsReusedOnlyWhileKeptAndNeverShared) {
  // 4 MiB, two 2 MiB units; the first acquisition is checked for 2 MiB alignment.
  constexpr std::size_t kBytes = std::size_t{4} << 20;
  const std::uint8_t* kept_data = nullptr;
  {
    const pow::KeepWorkingMemory keep;
    {
      auto first = pow::WorkingMemory::acquire(kBytes);
      ASSERT_TRUE(first.has_value());
      kept_data = first->data();
      EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(kept_data) % (std::size_t{2} << 20));
    }
    // Given back, not unmapped: the next evaluation gets the same pages.
    ASSERT_TRUE(is_mapped(kept_data));
    auto second = pow::WorkingMemory::acquire(kBytes);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(kept_data, second->data());
    // While it is in use, another evaluation gets memory of its own.
    auto third = pow::WorkingMemory::acquire(kBytes);
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(kept_data, third->data());
  }
  // The keeper's end unmaps the mapping it held once no evaluation is using it.
  EXPECT_FALSE(is_mapped(kept_data));

  // Without a keeper each evaluation's memory goes when it ends.
  const std::uint8_t* own_data = nullptr;
  {
    auto own = pow::WorkingMemory::acquire(kBytes);
    ASSERT_TRUE(own.has_value());
    own_data = own->data();
  }
  EXPECT_FALSE(is_mapped(own_data));
}

TEST(WorkingMemoryTest, MappingInUseWhenTheKeeperEndsGoesWithItsEvaluation) {
  constexpr std::size_t kBytes = std::size_t{4} << 20;
  // Held in an optional so the keeper can be destroyed partway through the scope.
  std::optional<pow::KeepWorkingMemory> keep(std::in_place);
  const std::uint8_t* data = nullptr;
  {
    auto kept_once = pow::WorkingMemory::acquire(kBytes);
    ASSERT_TRUE(kept_once.has_value());
  }
  {
    auto in_use = pow::WorkingMemory::acquire(kBytes);
    ASSERT_TRUE(in_use.has_value());
    data = in_use->data();
    // The keeper ends while the mapping is in use; the mapping must stay until in_use releases it.
    keep.reset();
    EXPECT_TRUE(is_mapped(data));
  }
  EXPECT_FALSE(is_mapped(data));
}

}  // namespace
}  // namespace qorva::crypto::argon2id
