// Our Argon2id against libargon2 on random small inputs: the parameters come
// from the first bytes, the salt and password from the rest. Every block
// function this processor can run must give libargon2's tag.
#include <argon2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/argon2id.h"

namespace {

namespace argon2id = qorva::crypto::argon2id;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5)
    return 0;
  // Up to 4 lanes, 3 passes and about 600 KiB: small enough for many runs
  // a second, large enough for several address blocks per segment.
  const std::uint32_t lanes = 1 + data[0] % 4;
  const std::uint32_t threads = 1 + (data[0] >> 2) % 4;
  const std::uint32_t passes = 1 + data[1] % 3;
  const std::uint32_t memory_kib = 8 * lanes + (data[2] | (data[3] << 8)) % 600;
  const std::size_t tag_size = 4 + data[4] % 93;
  data += 5;
  size -= 5;
  if (size < 8)
    return 0;
  const std::size_t salt_size = std::min(size, 8 + size % 17);
  const std::vector<std::uint8_t> salt(data, data + salt_size);
  const std::vector<std::uint8_t> password(data + salt_size, data + size);

  std::vector<std::uint8_t> expected(tag_size);
  argon2_context context{};
  context.out = expected.data();
  context.outlen = static_cast<std::uint32_t>(tag_size);
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = passes;
  context.m_cost = memory_kib;
  context.lanes = lanes;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK)
    std::abort();

  const argon2id::Params params{
      .memory_kib = memory_kib, .passes = passes, .lanes = lanes, .threads = threads};
  const std::size_t bytes = argon2id::memory_bytes(params);
  auto* memory = static_cast<argon2id::Block*>(std::aligned_alloc(alignof(argon2id::Block), bytes));
  for (const argon2id::Kernel kernel : argon2id::kAllKernels) {
    if (!argon2id::kernel_available(kernel))
      continue;
    std::vector<std::uint8_t> tag(tag_size);
    if (!argon2id::hash(password, salt, params, tag, memory, kernel) || tag != expected)
      std::abort();
  }
  std::free(memory);
  return 0;
}
