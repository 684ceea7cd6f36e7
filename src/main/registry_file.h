// The registry file: where it lives, reading it, replacing it, and the
// lock-load-edit-save that changes it safely between processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "registry/registry_map.h"

namespace qorva::app {

// How long a change waits for another process's change to finish.
inline constexpr std::chrono::milliseconds kRegistryLockWait = std::chrono::seconds(60);

// $XDG_DATA_HOME/qorva/registry.json, else $HOME/.local/share/qorva/registry.json,
// else qorva_registry.json in the working directory. Touches no file.
std::filesystem::path get_registry_path();

// The whole file. A path whose lookup finds no file is an empty map; an
// unreadable file, anything but a regular file, or malformed text is an
// error. Takes no lock: saves replace the file whole, so a read sees one
// whole version of it.
Result<registry::RegistryMap> load_registry(files::FileSystem& fs = files::FileSystem::real());

// The value stored under `full_name`, or nothing when the file (or the key)
// is missing. Checks the whole file exactly as load_registry does, with the
// same errors, but keeps only the one value in memory.
Result<std::optional<std::vector<std::uint8_t>>> lookup_registry(std::string_view full_name);

// Replaces the file with `map` under the registry lock, atomically, keeping
// the old file's mode, owner and group, and creating the parent directories.
Status save_registry(const registry::RegistryMap& map,
                     files::FileSystem& fs = files::FileSystem::real());

// Whether an edit changed the map, and so whether it must be saved.
enum class Edit { changed, unchanged };
using RegistryEdit = std::function<Result<Edit>(registry::RegistryMap&)>;

// Locks the registry, loads it, applies `edit` and saves the map when the
// edit changed it, then unlocks. The edit's error ends it with nothing
// saved. A registry change by another process is never lost: it either
// finished before the load or waits for this save.
Status update_registry(const RegistryEdit& edit,
                       std::chrono::milliseconds max_wait = kRegistryLockWait,
                       files::FileSystem& fs = files::FileSystem::real());

// The registry lock, held by update_registry and save_registry from the load
// to the rename. Its file is "<file>.lock" beside the file that the registry
// path leads to, so every path to one registry shares one lock.
Result<files::FileLock> lock_registry(std::chrono::milliseconds max_wait = kRegistryLockWait,
                                      files::FileSystem& fs = files::FileSystem::real());

}  // namespace qorva::app
