// The registration token's working memory: aligned anonymous mappings and
// the one mapping kept between the evaluations of a registration.
#include "crypto/working_memory.h"

#include <sys/mman.h>

#include <mutex>
#include <optional>
#include <utility>

namespace qorva::crypto::pow {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whether the working memory is advised into huge pages; see README's
// benchmark notes for the figures behind the choice.
constexpr bool kAdviseHugePages = true;

std::size_t rounded_to_huge_pages(std::size_t bytes) {
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

// The kept mapping and who uses it. `keepers` counts the live
// KeepWorkingMemory objects.
struct Kept {
  std::mutex mutex;
  int keepers = 0;
  std::optional<BlockMapping> mapping;
  bool in_use = false;
};

Kept& kept() {
  static Kept state;
  return state;
}

}  // namespace

Result<BlockMapping> BlockMapping::map(std::size_t bytes, bool huge_pages) {
  const std::size_t size = rounded_to_huge_pages(bytes);
  // Map one huge page more than needed and unmap the unaligned slack around
  // the aligned block.
  const std::size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return fail("Memory allocation error");
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = span - head - size;
  if (head != 0)
    munmap(raw, head);
  if (tail != 0)
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
  if (huge_pages)
    madvise(data, size, MADV_HUGEPAGE);  // advice only: failing it changes nothing
  return BlockMapping(data, size);
}

BlockMapping::BlockMapping(BlockMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

BlockMapping& BlockMapping::operator=(BlockMapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr)
      munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BlockMapping::~BlockMapping() {
  if (data_ != nullptr)
    munmap(data_, size_);
}

KeepWorkingMemory::KeepWorkingMemory() {
  Kept& state = kept();
  const std::lock_guard lock(state.mutex);
  ++state.keepers;
}

KeepWorkingMemory::~KeepWorkingMemory() {
  std::optional<BlockMapping> released;
  Kept& state = kept();
  {
    const std::lock_guard lock(state.mutex);
    if (--state.keepers == 0 && !state.in_use)
      released = std::exchange(state.mapping, std::nullopt);
  }
  // Unmapped here, outside the lock.
}

Result<WorkingMemory> WorkingMemory::acquire(std::size_t bytes) {
  Kept& state = kept();
  {
    const std::lock_guard lock(state.mutex);
    if (state.keepers > 0 && !state.in_use && state.mapping &&
        state.mapping->size() >= rounded_to_huge_pages(bytes)) {
      state.in_use = true;
      return WorkingMemory(state.mapping->data(), std::nullopt);
    }
  }
  auto mapping = BlockMapping::map(bytes, kAdviseHugePages);
  if (!mapping)
    return std::unexpected(std::move(mapping.error()));
  std::uint8_t* data = mapping->data();
  return WorkingMemory(data, std::move(*mapping));
}

WorkingMemory::WorkingMemory(WorkingMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), own_(std::move(other.own_)) {
  other.own_.reset();
}

WorkingMemory::~WorkingMemory() {
  if (data_ == nullptr)
    return;
  std::optional<BlockMapping> released;
  Kept& state = kept();
  const std::lock_guard lock(state.mutex);
  if (!own_) {
    // The kept mapping, given back.
    state.in_use = false;
    if (state.keepers == 0)
      released = std::exchange(state.mapping, std::nullopt);
  } else if (state.keepers > 0 && !state.mapping) {
    state.mapping = std::move(own_);
  } else {
    released = std::move(own_);
  }
  // `released`, if any, is unmapped after the lock is let go: it is
  // declared before the guard.
}

}  // namespace qorva::crypto::pow
