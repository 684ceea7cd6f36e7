// Argon2id as RFC 9106 defines it, version 0x13.
//
// Memory is p lanes of q blocks; each lane is cut into four segments, and
// the four slices (the k-th segment of every lane) are filled one after the
// other, the lanes of a slice in parallel: a block may refer to any block of
// its own lane computed before it, and to blocks of other lanes in finished
// slices only, so the lanes need to meet only at the slice boundaries.
// Each block is G(previous block, reference block); the reference comes from
// the previous block's first word in the second half of the first pass and
// in later passes (data-dependent), and from a stream of address blocks that
// depends only on the position in the first half of the first pass
// (data-independent), which is what makes the "id" variant.
#include "crypto/argon2id.h"

#include <algorithm>
#include <array>
#include <barrier>
#include <bit>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qorva::crypto::argon2id {
namespace {

constexpr std::uint32_t kVersion = 0x13;
constexpr std::uint32_t kTypeId = 2;
constexpr std::uint32_t kSlices = 4;
constexpr std::uint32_t kMaxLanes = 0xffffff;
constexpr std::size_t kAddressesPerBlock = kBlockWords;

// ---- Blake2b (RFC 7693), unkeyed, with any digest length from 1 to 64 ----

constexpr std::array<std::uint64_t, 8> kBlake2bIv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class Blake2b {
 public:
  explicit Blake2b(std::size_t digest_size) : digest_size_(digest_size) {
    h_ = kBlake2bIv;
    h_[0] ^= 0x01010000u ^ digest_size;
  }

  Blake2b& update(std::span<const std::uint8_t> data) {
    for (const std::uint8_t* p = data.data(); !data.empty();) {
      // The last block is compressed only in final(), flagged as last, so a
      // full buffer waits until more input arrives.
      if (fill_ == buffer_.size()) {
        compress(false);
        fill_ = 0;
      }
      const std::size_t n = std::min(buffer_.size() - fill_, data.size());
      std::memcpy(buffer_.data() + fill_, p, n);
      fill_ += n;
      counter_ += n;
      p += n;
      data = data.subspan(n);
    }
    return *this;
  }

  Blake2b& update_le32(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes;
    store32(bytes.data(), value);
    return update(bytes);
  }

  void final(std::uint8_t* out) {
    std::fill(buffer_.begin() + fill_, buffer_.end(), 0);
    compress(true);
    std::array<std::uint8_t, 64> digest;
    for (int i = 0; i < 8; ++i)
      store64(digest.data() + 8 * i, h_[i]);
    std::memcpy(out, digest.data(), digest_size_);
  }

 private:
  void compress(bool last) {
    std::uint64_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = load64(buffer_.data() + 8 * i);
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
      v[i] = h_[i];
      v[i + 8] = kBlake2bIv[i];
    }
    // The counter's high word stays zero: nothing here hashes 2^64 bytes.
    v[12] ^= counter_;
    if (last)
      v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
      v[a] = v[a] + v[b] + x;
      v[d] = std::rotr(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = std::rotr(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + y;
      v[d] = std::rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = std::rotr(v[b] ^ v[c], 63);
    };
    for (const auto& s : kSigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
      h_[i] ^= v[i] ^ v[i + 8];
  }

  std::array<std::uint64_t, 8> h_;
  std::array<std::uint8_t, 128> buffer_{};
  std::size_t fill_ = 0;
  std::size_t digest_size_;
  std::uint64_t counter_ = 0;
};

// H', the variable-length hash: Blake2b of the length and the input for up
// to 64 bytes; beyond that a chain of 64-byte digests of which each gives
// its first 32 bytes, and a last one of the remaining length.
void long_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  const auto size = static_cast<std::uint32_t>(out.size());
  if (out.size() <= 64) {
    Blake2b(out.size()).update_le32(size).update(in).final(out.data());
    return;
  }
  std::array<std::uint8_t, 64> v;
  Blake2b(64).update_le32(size).update(in).final(v.data());
  std::size_t done = 0;
  std::memcpy(out.data(), v.data(), 32);
  done += 32;
  while (out.size() - done > 64) {
    Blake2b(64).update(v).final(v.data());
    std::memcpy(out.data() + done, v.data(), 32);
    done += 32;
  }
  const std::size_t rest = out.size() - done;
  Blake2b(rest).update(v).final(out.data() + done);
}

void block_from_bytes(Block& block, const std::uint8_t* bytes) {
  for (std::size_t i = 0; i < kBlockWords; ++i)
    block.words[i] = load64(bytes + 8 * i);
}

void block_to_bytes(const Block& block, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < kBlockWords; ++i)
    store64(bytes + 8 * i, block.words[i]);
}

void wipe(void* data, std::size_t size) {
  volatile auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i)
    p[i] = 0;
}

struct Layout {
  std::uint32_t passes;
  std::uint32_t lanes;
  std::uint32_t lane_length;
  std::uint32_t segment_length;
  std::uint32_t total_blocks;
};

Layout layout_of(const Params& params) {
  const std::uint32_t segment = params.memory_kib / (kSlices * params.lanes);
  return Layout{params.passes, params.lanes, segment * kSlices, segment,
                segment * kSlices * params.lanes};
}

struct Position {
  std::uint32_t pass;
  std::uint32_t lane;
  std::uint32_t slice;
  std::uint32_t index;  // within the segment
};

// The column, within the reference lane, of the block that a pseudo-random
// word chooses for the block at `position` (RFC 9106, 3.4.2).
std::uint32_t reference_column(const Layout& layout, const Position& position,
                               std::uint32_t pseudo_rand, bool same_lane) {
  std::uint32_t area;
  if (position.pass == 0) {
    if (position.slice == 0) {
      area = position.index - 1;
    } else if (same_lane) {
      area = position.slice * layout.segment_length + position.index - 1;
    } else {
      area = position.slice * layout.segment_length - (position.index == 0 ? 1 : 0);
    }
  } else if (same_lane) {
    area = layout.lane_length - layout.segment_length + position.index - 1;
  } else {
    area = layout.lane_length - layout.segment_length - (position.index == 0 ? 1 : 0);
  }
  std::uint64_t relative = pseudo_rand;
  relative = (relative * relative) >> 32;
  relative = area - 1 - ((area * relative) >> 32);
  const std::uint32_t start = position.pass == 0 || position.slice == kSlices - 1
                                  ? 0
                                  : (position.slice + 1) * layout.segment_length;
  return static_cast<std::uint32_t>((start + relative) % layout.lane_length);
}

class Filler {
 public:
  Filler(const Layout& layout, Block* memory, FillBlockFn fill)
      : layout_(layout), memory_(memory), fill_(fill) {}

  void fill_segment(const Position& at) const {
    Position position = at;
    const bool independent = position.pass == 0 && position.slice < kSlices / 2;
    Block zero{};
    Block input{};
    Block addresses{};
    if (independent) {
      input.words[0] = position.pass;
      input.words[1] = position.lane;
      input.words[2] = position.slice;
      input.words[3] = layout_.total_blocks;
      input.words[4] = layout_.passes;
      input.words[5] = kTypeId;
    }
    auto next_addresses = [&] {
      ++input.words[6];
      Block once;
      fill_(zero, input, once, false);
      fill_(zero, once, addresses, false);
    };

    std::uint32_t start = 0;
    if (position.pass == 0 && position.slice == 0) {
      // The first two blocks of each lane come from H0.
      start = 2;
      if (independent)
        next_addresses();
    }
    const std::uint32_t lane_base = position.lane * layout_.lane_length;
    std::uint32_t column = position.slice * layout_.segment_length + start;
    std::uint32_t prev = column == 0 ? layout_.lane_length - 1 : column - 1;
    for (std::uint32_t i = start; i < layout_.segment_length; ++i, ++column) {
      position.index = i;
      std::uint64_t pseudo_rand;
      if (independent) {
        if (i % kAddressesPerBlock == 0)
          next_addresses();
        pseudo_rand = addresses.words[i % kAddressesPerBlock];
      } else {
        pseudo_rand = memory_[lane_base + prev].words[0];
      }
      std::uint32_t ref_lane = static_cast<std::uint32_t>(pseudo_rand >> 32) % layout_.lanes;
      if (position.pass == 0 && position.slice == 0)
        ref_lane = position.lane;
      const std::uint32_t ref_column = reference_column(
          layout_, position, static_cast<std::uint32_t>(pseudo_rand), ref_lane == position.lane);
      fill_(memory_[lane_base + prev], memory_[ref_lane * layout_.lane_length + ref_column],
            memory_[lane_base + column], position.pass != 0);
      prev = column;
    }
  }

 private:
  Layout layout_;
  Block* memory_;
  FillBlockFn fill_;
};

// Fills every segment: worker k of n takes lanes k, k + n, ... of each
// slice, and all workers meet after each slice.
void fill_memory(const Layout& layout, Block* memory, FillBlockFn fill,
                 std::uint32_t wanted_threads) {
  const Filler filler(layout, memory, fill);
  const std::uint32_t threads = std::clamp(wanted_threads, 1u, layout.lanes);
  if (threads == 1) {
    for (std::uint32_t pass = 0; pass < layout.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
        for (std::uint32_t lane = 0; lane < layout.lanes; ++lane)
          filler.fill_segment({pass, lane, slice, 0});
      }
    }
    return;
  }

  // The helpers wait until the number of workers is known: the system may
  // refuse some of them, and the lanes are then shared among fewer.
  std::latch go(1);
  std::uint32_t workers = 1;
  std::optional<std::barrier<>> slice_done;
  auto work = [&](std::uint32_t worker) {
    for (std::uint32_t pass = 0; pass < layout.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
        for (std::uint32_t lane = worker; lane < layout.lanes; lane += workers)
          filler.fill_segment({pass, lane, slice, 0});
        slice_done->arrive_and_wait();
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::uint32_t k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back([&, k] {
        go.wait();
        work(k);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  workers = static_cast<std::uint32_t>(helpers.size()) + 1;
  slice_done.emplace(static_cast<std::ptrdiff_t>(workers));
  go.count_down();
  work(0);
  for (std::thread& helper : helpers)
    helper.join();
}

}  // namespace

std::size_t memory_bytes(const Params& params) {
  if (params.lanes == 0)
    return 0;
  return std::size_t{layout_of(params).total_blocks} * sizeof(Block);
}

Status check_inputs(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                    const Params& params, std::size_t tag_size) {
  constexpr std::uint64_t kMaxLength = 0xffffffff;
  if (tag_size < 4)
    return fail("Output is too short");
  if (tag_size > kMaxLength)
    return fail("Output is too long");
  if (password.size() > kMaxLength)
    return fail("Password is too long");
  if (salt.size() < 8)
    return fail("Salt is too short");
  if (salt.size() > kMaxLength)
    return fail("Salt is too long");
  if (params.memory_kib < 2 * kSlices || params.memory_kib < std::uint64_t{8} * params.lanes)
    return fail("Memory cost is too small");
  if (params.passes < 1)
    return fail("Time cost is too small");
  if (params.lanes < 1)
    return fail("Too few lanes");
  if (params.lanes > kMaxLanes)
    return fail("Too many lanes");
  return {};
}

Status hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
            const Params& params, std::span<std::uint8_t> tag, Block* memory, Kernel kernel) {
  if (auto ok = check_inputs(password, salt, params, tag.size()); !ok)
    return ok;
  const Layout layout = layout_of(params);

  std::array<std::uint8_t, 64 + 8> seed;
  Blake2b(64)
      .update_le32(params.lanes)
      .update_le32(static_cast<std::uint32_t>(tag.size()))
      .update_le32(params.memory_kib)
      .update_le32(params.passes)
      .update_le32(kVersion)
      .update_le32(kTypeId)
      .update_le32(static_cast<std::uint32_t>(password.size()))
      .update(password)
      .update_le32(static_cast<std::uint32_t>(salt.size()))
      .update(salt)
      .update_le32(0)  // no secret
      .update_le32(0)  // no associated data
      .final(seed.data());

  std::array<std::uint8_t, sizeof(Block)> bytes;
  for (std::uint32_t lane = 0; lane < layout.lanes; ++lane) {
    for (std::uint32_t column = 0; column < 2; ++column) {
      store32(seed.data() + 64, column);
      store32(seed.data() + 68, lane);
      long_hash(bytes, seed);
      block_from_bytes(memory[lane * layout.lane_length + column], bytes.data());
    }
  }

  fill_memory(layout, memory, fill_block_function(kernel), params.threads);

  Block last = memory[layout.lane_length - 1];
  for (std::uint32_t lane = 1; lane < layout.lanes; ++lane) {
    const Block& other = memory[lane * layout.lane_length + layout.lane_length - 1];
    for (std::size_t i = 0; i < kBlockWords; ++i)
      last.words[i] ^= other.words[i];
  }
  block_to_bytes(last, bytes.data());
  long_hash(tag, bytes);

  wipe(seed.data(), seed.size());
  wipe(bytes.data(), bytes.size());
  wipe(&last, sizeof(last));
  return {};
}

}  // namespace qorva::crypto::argon2id
