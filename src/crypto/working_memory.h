// The 1 GiB working memory of the registration token's Argon2id evaluations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"

namespace qorva::crypto::pow {

// One private anonymous mapping whose start is aligned to 2 MiB, so that the
// kernel can back it with huge pages. Unmapped when destroyed.
class BlockMapping {
 public:
  // Fails with "Memory allocation error" when the system refuses the
  // mapping. `huge_pages` advises the kernel to use huge pages; without
  // them the memory still works, in small pages.
  static Result<BlockMapping> map(std::size_t bytes, bool huge_pages);

  BlockMapping(BlockMapping&& other) noexcept;
  BlockMapping& operator=(BlockMapping&& other) noexcept;
  BlockMapping(const BlockMapping&) = delete;
  BlockMapping& operator=(const BlockMapping&) = delete;
  ~BlockMapping();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  BlockMapping(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// While an object of this type lives, the evaluations of this process share
// one mapping: the first maps it and leaves it mapped, the next ones reuse
// it with its pages already in place. The mapping is released when the last
// such object ends (or, if an evaluation is running then, when that one
// ends). Without one, each evaluation maps and releases its own memory.
// Evaluations running at the same time never share memory: when the kept
// mapping is busy another one gets a mapping of its own.
class KeepWorkingMemory {
 public:
  KeepWorkingMemory();
  ~KeepWorkingMemory();
  KeepWorkingMemory(const KeepWorkingMemory&) = delete;
  KeepWorkingMemory& operator=(const KeepWorkingMemory&) = delete;
};

// The memory of one evaluation: the kept mapping or one of its own, given
// back when destroyed.
class WorkingMemory {
 public:
  // Fails with "Memory allocation error".
  static Result<WorkingMemory> acquire(std::size_t bytes);

  WorkingMemory(WorkingMemory&& other) noexcept;
  WorkingMemory& operator=(WorkingMemory&&) = delete;
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;
  ~WorkingMemory();

  std::uint8_t* data() const { return data_; }

 private:
  // `own` is empty when the memory is the kept mapping.
  WorkingMemory(std::uint8_t* data, std::optional<BlockMapping> own)
      : data_(data), own_(std::move(own)) {}

  std::uint8_t* data_ = nullptr;
  std::optional<BlockMapping> own_;
};

}  // namespace qorva::crypto::pow
