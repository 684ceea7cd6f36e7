// The registry file: where it lives, how it is read and written, and the lock
// that makes a read-modify-write of it safe between processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "registry/registry_map.h"

namespace qorva::app {

// $XDG_DATA_HOME/qorva/registry.json, else $HOME/.local/share/qorva/registry.json,
// else qorva_registry.json in the working directory. Touches no file.
std::filesystem::path get_registry_path();

// The whole file, validated. A missing file is an empty map; an unreadable or
// malformed one is an error naming the line and column where reading stopped.
Result<registry::RegistryMap> load_registry();

// The registry map that `text`, the contents of a registry file, holds, or
// the error that load_registry reports for it.
Result<registry::RegistryMap> parse_registry_text(std::string_view text);

// The value stored under `full_name`, or nothing when the file (or the key)
// is missing. Validates the whole file exactly as load_registry does, so a
// malformed file is the same error, but keeps only the one value in memory.
Result<std::optional<std::vector<std::uint8_t>>> lookup_registry(std::string_view full_name);

// Replaces the file atomically (temporary file, flush, rename), creating the
// parent directories; the old file is never left half-written and keeps its
// permission bits.
Status save_registry(const registry::RegistryMap& map);

// An exclusive advisory lock held from the read to the rename of a
// read-modify-write, so that concurrent commands never lose an entry. Waits a
// bounded time, then fails with a clear error.
class RegistryLock {
 public:
  static constexpr std::chrono::seconds kDefaultWait{60};

  // Locks the file "<registry file>.lock" beside the registry file, creating
  // it and its directories when needed.
  static Result<RegistryLock> acquire(std::chrono::milliseconds max_wait = kDefaultWait);
  ~RegistryLock();
  RegistryLock(RegistryLock&& other) noexcept;
  RegistryLock& operator=(RegistryLock&& other) noexcept;
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qorva::app
