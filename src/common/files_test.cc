/*
 * Tests the file helpers inside a temporary directory: reads of each kind of path, replacement
 * that keeps mode and ownership, follows links and leaves no temporary file, and locks that are
 * private, exclusive and, when made by root, owned by the directory's owner. A FileSystem subclass
 * fails one chosen system call to reach error paths. A forked child that switches to a spare user
 * checks what other users can do. Giving files to another user and switching users need root
 * privileges.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qorva::files {
namespace {

namespace fs = std::filesystem;

// A user and group that own nothing on this machine.
constexpr uid_t kSpareUid = 12345;
constexpr gid_t kSpareGid = 12345;

// Replaces `path` with `text` in a single sink call through the given file system; the overload
// below uses the real one.
Status write_text(const std::string& text, FileSystem& fs, const fs::path& path) {
  return replace_file(
      path, [&](const ByteSink& sink) { return sink(text); }, fs);
}

Status write_text(const std::string& text, const fs::path& path) {
  return write_text(text, FileSystem::real(), path);
}

// Sorted, so tests can compare against a fixed vector and prove that no temporary file remains
// beside the result.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

struct stat stat_of(const fs::path& path) {
  // Zero-initialised, so a failed stat, already reported by the EXPECT_EQ, yields zeros rather
  // than indeterminate fields.
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  return info;
}

// Runs `body` in a child process as the spare user; its exit status.
int as_spare_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, since after setuid to a non-root user setgid is no longer
    // allowed; exit code 100 marks a failed switch.
    if (::setgid(kSpareGid) != 0 || ::setuid(kSpareUid) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches neither EACCES nor 0 in the expectations
  // below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FilesTest : public ::testing::Test {
 protected:
  // Every test works inside its own temporary directory, which dir_ owns.
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  testing::TempDir dir_;
};

TEST_F(FilesTest, ReadsOnlyRegularFilesAndTakesAFailedLookupForNoFile) {
  struct Case {
    std::string what;
    std::function<fs::path()> make;
    // nullopt: no file; else the contents, or the error when `error` is set.
    std::optional<std::string> expected;
    bool error = false;
  } cases[] = {
      {"a regular file", [&] { return dir_.write("plain", "{}\n"); }, "{}\n"},
      {"an empty file", [&] { return dir_.write("empty", ""); }, ""},
      {"no file", [&] { return path("missing"); }, std::nullopt},
      {"a missing directory", [&] { return path("nodir/file"); }, std::nullopt},
      {"a file as a directory", [&] { return dir_.write("flat", "") / "file"; }, std::nullopt},
      {"a link loop",
       [&] {
         // Two links that name each other make stat fail with ELOOP, which counts as no file.
         fs::create_symlink("loop-b", path("loop-a"));
         fs::create_symlink("loop-a", path("loop-b"));
         return path("loop-a");
       },
       std::nullopt},
      {"a path too long", [&] { return path(std::string(300, 'n')); }, std::nullopt},
      {"a directory",
       [&] {
         // stat and open both succeed on a directory, so the fstat check rejects it with EISDIR's
         // text.
         fs::create_directory(path("dir"));
         return path("dir");
       },
       "Is a directory", true},
      {"a FIFO",
       [&] {
         ::mkfifo(path("fifo").c_str(), 0600);
         // O_NONBLOCK lets the open return without a writer, and the FIFO is then rejected as not
         // regular.
         return path("fifo");
       },
       "not a regular file: " + path("fifo").string(), true},
      {"a link to /dev/zero",
       [&] {
         // stat follows the link, so the character device itself is judged and rejected.
         fs::create_symlink("/dev/zero", path("zero"));
         return path("zero");
       },
       "not a regular file: " + path("zero").string(), true},
  };
  // Error cases compare exact message text; for a directory that is the system's wording for
  // EISDIR.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_regular_file(c.make());
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(*c.expected, read.error().message());
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(c.expected, *read);
    }
  }
}

// Fails every call of one kind with one errno.
class FailingFileSystem : public FileSystem {
 public:
  FailingFileSystem(Call call, int code) : call_(call), code_(code) {}

 protected:
  // Only the chosen call fails; every other call goes to the system.
  int fault(Call call, std::string_view) override { return call == call_ ? code_ : 0; }

 private:
  Call call_;
  int code_;
};

TEST_F(FilesTest, ALookupFailureThatMayHideAFileIsAnError) {
  const fs::path file = dir_.write("file", "{}");
  // EIO is not among the codes that mean absent, so a failed stat is reported rather than taken
  // for no file.
  FailingFileSystem failing(FileSystem::Call::stat, EIO);
  const auto read = read_regular_file(file, failing);
  ASSERT_FALSE(read);
  EXPECT_EQ("Input/output error", read.error().message());
}

TEST_F(FilesTest, ReplaceKeepsModeOwnerAndGroup) {
  const fs::path file = dir_.write("file", "old");
  // 0664 and 0604 are modes that the usual umask would strip.
  for (const mode_t mode : {0664, 0604, 0600, 0444}) {
    // Each round changes the old file's mode and gives it to the spare user, so a kept owner can
    // be told apart from the writer.
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, ::chmod(file.c_str(), mode));
    ASSERT_EQ(0, ::chown(file.c_str(), kSpareUid, kSpareGid));
    // replace_file copies the old owner with fchown, which only root may do for another user.
    ASSERT_TRUE(write_text("new", file));
    const auto info = stat_of(file);
    EXPECT_EQ(mode, info.st_mode & 07777);
    EXPECT_EQ(kSpareUid, info.st_uid);
    EXPECT_EQ(kSpareGid, info.st_gid);
    EXPECT_EQ("new", dir_.read("file"));
  }
}

TEST_F(FilesTest, ANewFileGetsTheUsualModeAndItsDirectories) {
  // umask returns the previous mask, restored right after; with 022 the new file gets 0666 & ~022
  // = 0644.
  const mode_t umask_bits = ::umask(022);
  const auto created = write_text("x", path("a/b/file"));
  ::umask(umask_bits);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(0644u, stat_of(path("a/b/file")).st_mode & 07777);
  // Only the file remains, because the temporary was renamed over it.
  EXPECT_EQ(std::vector<std::string>{"file"}, names_in(path("a/b")));
}

TEST_F(FilesTest, ReplaceWritesThroughSymbolicLinks) {
  struct Case {
    std::string what;
    std::function<void()> make;  // makes "link"; the file it leads to is "target/file"
  } cases[] = {
      {"a link to a file", [&] { dir_.write("target/file", "old"); }},
      {"a dangling link", [&] { fs::create_directory(path("target")); }},
      {"a link to a dangling link",
       [&] {
         fs::create_directory(path("target"));
         fs::create_symlink(path("target/file"), path("middle"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share names, so each one starts by removing what the previous case made.
    fs::remove_all(path("target"));
    fs::remove(path("link"));
    fs::remove(path("middle"));
    c.make();
    // With "middle" present the chain is link -> middle -> target/file, two hops for
    // resolve_link_target to follow.
    fs::create_symlink(fs::exists(fs::symlink_status(path("middle"))) ? "middle" : "target/file",
                       path("link"));
    ASSERT_TRUE(write_text("new", path("link")));
    // The link itself stays in place; only the file it leads to is replaced.
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ("new", dir_.read("target/file"));
    // The temporary is made beside the resolved file, and no copy of it remains there.
    EXPECT_EQ(std::vector<std::string>{"file"}, names_in(path("target")));
  }
}

TEST_F(FilesTest, AStrayTemporaryFileIsReplacedNotAddedTo) {
  const fs::path file = dir_.write("file", "old");
  // A leftover under the fixed temporary name; the open uses O_EXCL, so it succeeds only because
  // replace_file unlinks this file first.
  dir_.write(".file.tmp", std::string(1000, 'x'));
  ASSERT_TRUE(write_text("new", file));
  EXPECT_EQ("new", dir_.read("file"));
  EXPECT_EQ(std::vector<std::string>{"file"}, names_in(dir_.path()));
}

TEST_F(FilesTest, AFailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  const fs::path file = dir_.write("file", "old");
  // The sink has already written to the temporary file when produce fails, so that file exists and
  // must be removed.
  const auto failed = replace_file(file, [](const ByteSink& sink) -> Status {
    if (auto status = sink("half"); !status)
      return status;
    return fail("stopped");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ("stopped", failed.error().message());
  EXPECT_EQ("old", dir_.read("file"));
  EXPECT_EQ(std::vector<std::string>{"file"}, names_in(dir_.path()));
}

TEST_F(FilesTest, LockFileIsOpenOnlyToItsOwner) {
  const fs::path lock_path = path("registry.lock");
  {
    // A zero wait makes acquire try flock once and fail at once if the lock is busy.
    const auto lock = FileLock::acquire(lock_path, std::chrono::milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(0600u, stat_of(lock_path).st_mode & 07777);
  }
  // An existing lock file that is more open is tightened.
  ASSERT_EQ(0, ::chmod(lock_path.c_str(), 0644));
  // The first lock was released when its block ended, so this acquire succeeds and tightens the
  // 0644 file back to 0600.
  const auto lock = FileLock::acquire(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(0600u, stat_of(lock_path).st_mode & 07777);

  // Another user cannot open it, and so cannot hold the lock against us.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  // With the directory searchable by others, the EACCES comes from the lock file's own 0600 mode.
  EXPECT_EQ(EACCES, as_spare_user([&] {
              const int fd = ::open(lock_path.c_str(), O_RDONLY);
              return fd < 0 ? errno : 0;
            }));
}

TEST_F(FilesTest, ALockFileMadeByRootBelongsToTheOwnerOfItsDirectory) {
  // Root registering in a user's data directory must not leave a lock file
  // that the user can no longer open.
  const fs::path home = path("home");
  fs::create_directory(home);
  ASSERT_EQ(0, ::chown(home.c_str(), kSpareUid, kSpareGid));
  // The test directory is opened to others so that the spare user can reach "home".
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const fs::path lock_path = home / "registry.json.lock";
  // Run as root, acquire hands the new lock file to the owner and group of "home".
  ASSERT_TRUE(FileLock::acquire(lock_path, std::chrono::milliseconds(0)));

  const struct stat info = stat_of(lock_path);
  EXPECT_EQ(kSpareUid, info.st_uid);
  EXPECT_EQ(kSpareGid, info.st_gid);
  EXPECT_EQ(0600u, info.st_mode & 07777);
  // The spare user can now open the lock file and hold the lock itself.
  EXPECT_EQ(0, as_spare_user([&] {
              return FileLock::acquire(lock_path, std::chrono::milliseconds(0)) ? 0 : 1;
            }));
}

TEST_F(FilesTest, LockExcludesOthersUntilReleasedAndErrorsNameTheLockFile) {
  const fs::path lock_path = path("file.lock");
  auto first = FileLock::acquire(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error().message();
  // flock excludes other open descriptions even within one process.
  const auto second = FileLock::acquire(lock_path, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  // The wait is printed as 200 ms / 1000 = 0.2 through the {:g} format.
  EXPECT_EQ(
      "File is busy: another process has held " + lock_path.string() + " for more than 0.2 seconds",
      second.error().message());
  // Move assignment closes the first lock's descriptor, which releases that lock so the next
  // acquire succeeds.
  first = std::move(*FileLock::acquire(path("other.lock"), std::chrono::milliseconds(0)));
  EXPECT_TRUE(FileLock::acquire(lock_path, std::chrono::milliseconds(0)));

  // A regular file in place of the parent directory makes creating the parents fail, and the
  // message is prefixed with the lock path.
  const fs::path blocked = dir_.write("flat", "") / "file.lock";
  const auto failed = FileLock::acquire(blocked, std::chrono::milliseconds(0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(blocked.string() + ": Not a directory", failed.error().message());
}

}  // namespace
}  // namespace qorva::files
