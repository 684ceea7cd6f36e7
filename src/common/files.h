// Whole-file reads, atomic replacement and advisory locks, over a small
// table of system calls that tests can make fail one by one. Knows nothing of
// what the files hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qorva::files {

// The system calls the functions below make. Each behaves as its POSIX
// namesake: -1 and errno on failure. The real one makes the calls; a test
// overrides fault() to fail any call of its choosing before it is made.
class FileSystem {
 public:
  enum class Call {
    stat,
    lstat,
    readlink,
    open,
    fstat,
    read,
    write,
    fsync,
    fchmod,
    fchown,
    close,
    rename,
    unlink,
    flock,
  };

  virtual ~FileSystem() = default;

  // The operating system's file system.
  static FileSystem& real();

  int stat(const char* path, struct stat* info);
  int lstat(const char* path, struct stat* info);
  ssize_t readlink(const char* path, char* buffer, std::size_t size);
  int open(const char* path, int flags, mode_t mode = 0);
  int fstat(int fd, struct stat* info);
  ssize_t read(int fd, void* buffer, std::size_t size);
  ssize_t write(int fd, const void* buffer, std::size_t size);
  int fsync(int fd);
  int fchmod(int fd, mode_t mode);
  int fchown(int fd, uid_t owner, gid_t group);
  int close(int fd);
  int rename(const char* from, const char* to);
  int unlink(const char* path);
  int flock(int fd, int operation);

 protected:
  // 0 to make `call`, or the errno it fails with instead. `path` is the
  // call's path, or empty for a call on a descriptor.
  virtual int fault(Call call, std::string_view path);
};

// A regular file open for reading from its start. Closed when destroyed.
class ReadableFile {
 public:
  ReadableFile(int fd, std::size_t size, FileSystem& fs) : fd_(fd), size_(size), fs_(&fs) {}
  ~ReadableFile();
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // Reads up to `size` bytes into `buffer`: how many it read, 0 at the end,
  // or the operating system's error.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // The size when it was opened; the file may change while it is read.
  std::size_t size() const { return size_; }

 private:
  int fd_;
  std::size_t size_;
  FileSystem* fs_;
};

// The regular file at `path`, open for reading, or nothing when looking the
// path up finds no file as far as this user can tell: it is missing, a
// directory on the way is missing, not a directory or closed to us, a link
// loops, or the path is too long. Any other failed lookup (an I/O error)
// may hide a file and is an error. Opening never blocks, so a FIFO or a
// device in the file's place is an error, as is anything but a regular
// file. Errors carry the operating system's text.
Result<std::optional<ReadableFile>> open_regular_file(const std::filesystem::path& path,
                                                      FileSystem& fs = FileSystem::real());

// The whole contents of the regular file that open_regular_file opens, or
// nothing as it says. What comes back is what the reads returned, however
// the file changes meanwhile.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     FileSystem& fs = FileSystem::real());

// Where a write to `path` lands: `path` with every symbolic link in its last
// component followed, also to a target that does not exist yet.
Result<std::filesystem::path> resolve_link_target(const std::filesystem::path& path,
                                                  FileSystem& fs = FileSystem::real());

using ByteSink = std::function<Status(std::string_view)>;

// Replaces the file at `path` (or, for a symbolic link, its target) with
// what `produce` writes to the sink: into ".{name}.tmp" beside it, flushed to
// disk, then renamed over it, and the directory flushed. Parent directories
// are created. A replaced file keeps its mode, owner and group; a new one is
// 0666 less the umask. On any failure the temporary file is removed and the
// old file is untouched. The temporary name is fixed, so callers must
// serialise replacements of one file (FileLock); a temporary file left by a
// process killed mid-write is removed by the next replacement.
Status replace_file(const std::filesystem::path& path,
                    const std::function<Status(const ByteSink&)>& produce,
                    FileSystem& fs = FileSystem::real());

// An exclusive advisory lock (flock) on a lock file, held until destroyed.
class FileLock {
 public:
  // Locks `path`, creating it and its directories as needed. The lock file is
  // made 0600 (tightened when it is more open), so that no other user can
  // open it and hold the lock; made by root, it goes to the owner of its
  // directory. Waits up to `max_wait`, then fails saying the
  // file is busy. Errors name the lock file.
  static Result<FileLock> acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds max_wait,
                                  FileSystem& fs = FileSystem::real());
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileLock(int fd, FileSystem* fs) : fd_(fd), fs_(fs) {}
  int fd_ = -1;
  FileSystem* fs_ = nullptr;
};

}  // namespace qorva::files
