// The registry file: its path, and its text read and written through the
// file layer.
#include "main/registry_file.h"

#include <fmt/core.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "common/utf8.h"
#include "registry/registry_text.h"

namespace qorva::app {
namespace {

namespace fs = std::filesystem;

// Shared by load_registry and lookup_registry, so both report an allocation failure during reading
// with the same message.
std::unexpected<Error> out_of_memory() {
  return fail("out of memory reading the registry file");
}

// The reader captures `file` by reference, so it is valid only while the open file lives; both
// callers use it in the statement after the open, within the same scope.
registry::TextSource source_of(files::ReadableFile& file) {
  return [&file](char* buffer, std::size_t size) { return file.read(buffer, size); };
}

// Saves with the lock already held.
Status save_locked(const registry::RegistryMap& map, files::FileSystem& fs) {
  // A key that is not UTF-8 would make the file unreadable for every later
  // command; refuse it before anything is touched.
  for (const auto& [key, bytes] : map) {
    if (!utf8::is_valid(key))
      return fail(fmt::format("registry key is not valid UTF-8: {}", utf8::decode_lossy(key)));
  }
  return files::replace_file(
      get_registry_path(),
      [&](const files::ByteSink& sink) { return registry::write_registry_text(map, sink); }, fs);
}

}  // namespace

// Each variable is used only when set and valid UTF-8; an empty XDG_DATA_HOME still counts, giving
// the relative path qorva/registry.json.
fs::path get_registry_path() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && utf8::is_valid(data_home))
    return fs::path(data_home) / "qorva" / "registry.json";
  if (const char* home = std::getenv("HOME"); home != nullptr && utf8::is_valid(home))
    return fs::path(home) / ".local" / "share" / "qorva" / "registry.json";
  return "qorva_registry.json";
}

Result<registry::RegistryMap> load_registry(files::FileSystem& fs) {
  try {
    auto file = files::open_regular_file(get_registry_path(), fs);
    if (!file)
      return std::unexpected(file.error());
    // The open succeeded but found no file, which reads as an empty registry, not an error.
    if (!*file)
      return registry::RegistryMap();
    return registry::read_registry_text(source_of(**file), (*file)->size());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// Always reads the real file system, unlike load_registry.
Result<std::optional<std::vector<std::uint8_t>>> lookup_registry(std::string_view full_name) {
  try {
    auto file = files::open_regular_file(get_registry_path());
    if (!file)
      return std::unexpected(file.error());
    if (!*file)
      return std::nullopt;
    return registry::find_in_registry_text(source_of(**file), full_name);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Status save_registry(const registry::RegistryMap& map, files::FileSystem& fs) {
  // Waits the full kRegistryLockWait; a caller needing another wait goes through update_registry.
  const auto lock = lock_registry(kRegistryLockWait, fs);
  if (!lock)
    return std::unexpected(lock.error());
  return save_locked(map, fs);
}

Status update_registry(const RegistryEdit& edit, std::chrono::milliseconds max_wait,
                       files::FileSystem& fs) {
  const auto lock = lock_registry(max_wait, fs);
  if (!lock)
    return std::unexpected(lock.error());
  // Loading after the lock, not before, means the edit sees every change another locked writer
  // already saved.
  auto map = load_registry(fs);
  if (!map)
    return std::unexpected(map.error());
  const auto edited = edit(*map);
  if (!edited)
    return std::unexpected(edited.error());
  // Whatever the edit did to the map is dropped when it reports unchanged: nothing is written.
  if (*edited == Edit::unchanged)
    return {};
  return save_locked(*map, fs);
}

Result<files::FileLock> lock_registry(std::chrono::milliseconds max_wait, files::FileSystem& fs) {
  // Locking the resolved target rather than the path makes links share a lock:
  // one/qorva/registry.json and two/qorva/registry.json both leading to shared/registry.json lock
  // shared/registry.json.lock.
  auto target = files::resolve_link_target(get_registry_path(), fs);
  if (!target)
    return std::unexpected(target.error());
  return files::FileLock::acquire(target->concat(".lock"), max_wait, fs);
}

}  // namespace qorva::app
