// Whole-file reads, atomic replacement and advisory locks.
#include "common/files.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace qorva::files {
namespace fs = std::filesystem;
namespace {

std::string os_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

std::unexpected<Error> os_error(int code) {
  return fail(os_text(code));
}

// Closes on destruction; close() reports the outcome, which matters after
// writing.
class Descriptor {
 public:
  Descriptor(int fd, FileSystem& fs) : fd_(fd), fs_(fs) {}
  ~Descriptor() {
    if (fd_ >= 0)
      fs_.close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int close() { return fs_.close(std::exchange(fd_, -1)); }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  FileSystem& fs_;
};

Status write_all(FileSystem& fs, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = fs.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync_directory(FileSystem& fs, const fs::path& directory) {
  Descriptor fd(
      fs.open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), fs);
  if (fd.get() < 0)
    return os_error(errno);
  // Some file systems cannot flush a directory and say so with EINVAL.
  if (fs.fsync(fd.get()) != 0 && errno != EINVAL)
    return os_error(errno);
  return {};
}

Status create_parent_directories(const fs::path& path) {
  const fs::path directory = path.parent_path();
  if (directory.empty())
    return {};
  std::error_code error;
  fs::create_directories(directory, error);
  if (error)
    return fail(error.message());
  return {};
}

// The lookup failures that mean "no file here as far as we can tell".
bool means_absent(int code) {
  return code == ENOENT || code == ENOTDIR || code == EACCES || code == ELOOP ||
         code == ENAMETOOLONG;
}

}  // namespace

FileSystem& FileSystem::real() {
  static FileSystem system;
  return system;
}

int FileSystem::fault(Call, std::string_view) {
  return 0;
}

// Each call asks fault() first; a fault fails the call without making it.
#define QORVA_FAULT_OR(call, path, expression) \
  do {                                         \
    if (const int code = fault(call, path)) {  \
      errno = code;                            \
      return -1;                               \
    }                                          \
    return expression;                         \
  } while (false)

int FileSystem::stat(const char* path, struct stat* info) {
  QORVA_FAULT_OR(Call::stat, path, ::stat(path, info));
}
int FileSystem::lstat(const char* path, struct stat* info) {
  QORVA_FAULT_OR(Call::lstat, path, ::lstat(path, info));
}
ssize_t FileSystem::readlink(const char* path, char* buffer, std::size_t size) {
  QORVA_FAULT_OR(Call::readlink, path, ::readlink(path, buffer, size));
}
int FileSystem::open(const char* path, int flags, mode_t mode) {
  QORVA_FAULT_OR(Call::open, path, ::open(path, flags, mode));
}
int FileSystem::fstat(int fd, struct stat* info) {
  QORVA_FAULT_OR(Call::fstat, "", ::fstat(fd, info));
}
ssize_t FileSystem::read(int fd, void* buffer, std::size_t size) {
  QORVA_FAULT_OR(Call::read, "", ::read(fd, buffer, size));
}
ssize_t FileSystem::write(int fd, const void* buffer, std::size_t size) {
  QORVA_FAULT_OR(Call::write, "", ::write(fd, buffer, size));
}
int FileSystem::fsync(int fd) {
  QORVA_FAULT_OR(Call::fsync, "", ::fsync(fd));
}
int FileSystem::fchmod(int fd, mode_t mode) {
  QORVA_FAULT_OR(Call::fchmod, "", ::fchmod(fd, mode));
}
int FileSystem::fchown(int fd, uid_t owner, gid_t group) {
  QORVA_FAULT_OR(Call::fchown, "", ::fchown(fd, owner, group));
}
int FileSystem::close(int fd) {
  // The descriptor is closed even when the call is made to fail, as a
  // failed close(2) on Linux still releases it.
  if (const int code = fault(Call::close, "")) {
    ::close(fd);
    errno = code;
    return -1;
  }
  return ::close(fd);
}
int FileSystem::rename(const char* from, const char* to) {
  QORVA_FAULT_OR(Call::rename, from, ::rename(from, to));
}
int FileSystem::unlink(const char* path) {
  QORVA_FAULT_OR(Call::unlink, path, ::unlink(path));
}
int FileSystem::flock(int fd, int operation) {
  QORVA_FAULT_OR(Call::flock, "", ::flock(fd, operation));
}

#undef QORVA_FAULT_OR

ReadableFile::~ReadableFile() {
  if (fd_ >= 0)
    fs_->close(fd_);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), fs_(other.fs_) {}

Result<std::size_t> ReadableFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = fs_->read(fd_, buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return os_error(errno);
  }
}

Result<std::optional<ReadableFile>> open_regular_file(const fs::path& path, FileSystem& fs) {
  struct stat info;
  if (fs.stat(path.c_str(), &info) != 0) {
    if (means_absent(errno))
      return std::nullopt;
    return os_error(errno);
  }
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
  // nothing for a regular file, the only kind that is read.
  Descriptor fd(fs.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), fs);
  if (fd.get() < 0) {
    if (errno == ENOENT)  // removed since the lookup
      return std::nullopt;
    return os_error(errno);
  }
  // Read, never mapped: a mapping turns a file cut short by another program
  // into SIGBUS.
  if (fs.fstat(fd.get(), &info) != 0)
    return os_error(errno);
  if (S_ISDIR(info.st_mode))
    return os_error(EISDIR);
  if (!S_ISREG(info.st_mode))
    return fail(fmt::format("not a regular file: {}", path.string()));
  return ReadableFile(fd.release(), static_cast<std::size_t>(info.st_size), fs);
}

Result<std::optional<std::string>> read_regular_file(const fs::path& path, FileSystem& fs) {
  auto file = open_regular_file(path, fs);
  if (!file)
    return std::unexpected(file.error());
  if (!*file)
    return std::nullopt;
  std::string contents;
  char chunk[65536];
  for (;;) {
    auto n = (*file)->read(chunk, sizeof chunk);
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      return contents;
    contents.append(chunk, *n);
  }
}

Result<fs::path> resolve_link_target(const fs::path& path, FileSystem& fs) {
  fs::path target = path;
  // As many links as the kernel follows before it reports a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (fs.lstat(target.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        return target;  // nothing there yet: creating it tells what is wrong
      return os_error(errno);
    }
    if (!S_ISLNK(info.st_mode))
      return target;
    std::string link(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = fs.readlink(target.c_str(), link.data(), link.size());
    if (n < 0)
      return os_error(errno);
    link.resize(static_cast<std::size_t>(n));
    const fs::path next(link);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return os_error(ELOOP);
}

Status replace_file(const fs::path& path, const std::function<Status(const ByteSink&)>& produce,
                    FileSystem& fs) {
  auto resolved = resolve_link_target(path, fs);
  if (!resolved)
    return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  if (auto created = create_parent_directories(target); !created)
    return created;

  struct stat old_info;
  bool replacing = fs.stat(target.c_str(), &old_info) == 0;
  if (!replacing && errno != ENOENT)
    return os_error(errno);

  // One fixed name: a temporary file left by a killed save is the one the
  // next save removes and writes again, so strays never pile up.
  const fs::path directory = target.parent_path();
  const fs::path temporary = directory / fmt::format(".{}.tmp", target.filename().string());
  if (fs.unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return os_error(errno);
  const mode_t mode = replacing ? (old_info.st_mode & 07777) : 0666;
  Descriptor fd(
      fs.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode), fs);
  if (fd.get() < 0)
    return os_error(errno);

  auto written = [&]() -> Status {
    if (replacing) {
      // Owner first: a change of owner may clear set-ID bits that the mode
      // then restores. Only root may give a file away; others keep the
      // file as theirs, which is all they can do.
      if (fs.fchown(fd.get(), old_info.st_uid, old_info.st_gid) != 0 && errno != EPERM)
        return os_error(errno);
      // The umask has stripped bits from the mode given to open.
      if (fs.fchmod(fd.get(), mode) != 0)
        return os_error(errno);
    }
    if (auto status =
            produce([&](std::string_view bytes) { return write_all(fs, fd.get(), bytes); });
        !status)
      return status;
    if (fs.fsync(fd.get()) != 0)
      return os_error(errno);
    if (fd.close() != 0)
      return os_error(errno);
    if (fs.rename(temporary.c_str(), target.c_str()) != 0)
      return os_error(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());  // not through `fs`: cleaning up must not fail too
    return written;
  }
  return sync_directory(fs, directory);
}

Result<FileLock> FileLock::acquire(const fs::path& path, std::chrono::milliseconds max_wait,
                                   FileSystem& fs) {
  const auto lock_error = [&](int code) {
    return fail(fmt::format("{}: {}", path.string(), os_text(code)));
  };
  if (auto created = create_parent_directories(path); !created)
    return fail(fmt::format("{}: {}", path.string(), created.error().message()));
  const int raw_fd = fs.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw_fd < 0)
    return lock_error(errno);
  FileLock lock(raw_fd, &fs);

  // Anyone who can open the lock file can hold the lock against us.
  struct stat info;
  if (fs.fstat(raw_fd, &info) != 0)
    return lock_error(errno);
  if ((info.st_mode & 077) != 0 && fs.fchmod(raw_fd, 0600) != 0)
    return lock_error(errno);
  // Root working in another user's directory hands the lock file to that
  // user, who could not open it otherwise.
  if (::geteuid() == 0) {
    struct stat directory;
    if (fs.stat(path.parent_path().c_str(), &directory) != 0)
      return lock_error(errno);
    if ((info.st_uid != directory.st_uid || info.st_gid != directory.st_gid) &&
        fs.fchown(raw_fd, directory.st_uid, directory.st_gid) != 0)
      return lock_error(errno);
  }

  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (fs.flock(raw_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK)
      return lock_error(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          fmt::format("File is busy: another process has held {} for more than {:g} seconds",
                      path.string(), static_cast<double>(max_wait.count()) / 1000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock. The lock file stays: removing
  // it would let a waiting process lock a file that is no longer there.
  if (fd_ >= 0)
    fs_->close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), fs_(other.fs_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      fs_->close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    fs_ = other.fs_;
  }
  return *this;
}

}  // namespace qorva::files
