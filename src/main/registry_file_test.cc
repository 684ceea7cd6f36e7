/*
 * Tests the registry file functions on real files under a temporary data directory that each
 * fixture points XDG_DATA_HOME at. Most tests save, load, look up or edit, then check the text,
 * the errors and the files left beside the registry. Two tests fail each file-layer system call of
 * a change or a load in turn and check what is reported and that the file holds one whole version.
 */
#include "main/registry_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>

#include "registry/registry_text.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace qorva::app {
namespace {

namespace fs = std::filesystem;
using files::FileSystem;
using registry::RegistryMap;
using Bytes = std::vector<std::uint8_t>;
using testing::EnvOverride;

// Every test works on a registry file under its own temporary data directory.
class RegistryFileTest : public ::testing::Test {
 protected:
  // The path get_registry_path returns while the fixture's XDG_DATA_HOME override is in force.
  fs::path file() const { return dir_.path() / "qorva" / "registry.json"; }
  void write_file(const std::string& text) { dir_.write("qorva/registry.json", text); }
  std::string read_file() const { return dir_.read("qorva/registry.json"); }
  // Used to show that no temporary file is left beside the registry, only the file and its lock.
  std::set<std::string> names_beside_file() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  testing::TempDir dir_;
  // Declared after dir_, so the temporary directory exists when its path is read here.
  EnvOverride data_home_{"XDG_DATA_HOME", dir_.path().string()};
};

TEST(RegistryPathTest, DataHomeThenHomeThenWorkingDirectory) {
  // An empty XDG_DATA_HOME still counts and gives a relative path; a variable with a byte that is
  // not UTF-8 is skipped as if unset, so a bad HOME falls through to the working directory.
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"/data", "/home/u", "/data/qorva/registry.json"},
      {std::nullopt, "/home/u", "/home/u/.local/share/qorva/registry.json"},
      {"rel", std::nullopt, "rel/qorva/registry.json"},
      {"", std::nullopt, "qorva/registry.json"},
      {"/bad\xFF", "/home/u", "/home/u/.local/share/qorva/registry.json"},
      {std::nullopt, "/bad\xFF", "qorva_registry.json"},
      {std::nullopt, std::nullopt, "qorva_registry.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EnvOverride data_home("XDG_DATA_HOME", c.data_home);
    EnvOverride home("HOME", c.home);
    EXPECT_EQ(c.expected, get_registry_path());
  }
}

TEST_F(RegistryFileTest, SavesAndLoadsTheMapAndLookupFindsOneValue) {
  EXPECT_TRUE(load_registry().value().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "qorva"));  // reading creates nothing
  EXPECT_EQ(std::nullopt, lookup_registry("a.b").value());

  const RegistryMap map = {{"a.b", Bytes(32, 1)}, {"c", {2}}};
  ASSERT_TRUE(save_registry(map));
  EXPECT_EQ(registry::render_registry_text(map), read_file());
  EXPECT_EQ(map, load_registry().value());
  EXPECT_EQ(std::optional<Bytes>(Bytes{2}), lookup_registry("c").value());
  EXPECT_EQ(std::set<std::string>({"registry.json", "registry.json.lock"}), names_beside_file());
}

TEST_F(RegistryFileTest, ErrorsOfTheFileAndOfItsText) {
  write_file("{\"a\": [256]}");
  const std::string message =
      "invalid value: 256, expected an integer from 0 to 255 at line 1 column 8";
  EXPECT_EQ(message, load_registry().error().message());
  // The lookup checks the whole text, so it reports the same error though it keeps one value.
  EXPECT_EQ(message, lookup_registry("a").error().message());

  fs::remove(file());
  fs::create_directories(file());
  // A directory at the path is an error rather than an empty registry, in both functions.
  EXPECT_EQ("Is a directory", load_registry().error().message());
  EXPECT_EQ("Is a directory", lookup_registry("a").error().message());
}

TEST_F(RegistryFileTest, SaveRefusesAKeyThatIsNotUtf8AndWritesNothing) {
  const auto saved = save_registry({{"a\xFF.b", {}}});
  ASSERT_FALSE(saved);
  // decode_lossy shows the bad byte as the three UTF-8 bytes of the replacement character.
  EXPECT_EQ("registry key is not valid UTF-8: a\xEF\xBF\xBD.b", saved.error().message());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RegistryFileTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  dir_.write("qorva", "a plain file where the directory should be");
  const auto saved = save_registry({});
  ASSERT_FALSE(saved);
  // The failure surfaces at the lock file, which is made before the registry file is written.
  EXPECT_EQ((dir_.path() / "qorva" / "registry.json.lock").string() + ": Not a directory",
            saved.error().message());
}

TEST_F(RegistryFileTest, UpdateSavesOnlyAChangeAndNothingOnAnError) {
  write_file("{\"a\": [1]}");
  // The modification time shows that neither of the next two edits rewrote the file.
  const auto written = fs::last_write_time(file());
  ASSERT_TRUE(update_registry([](RegistryMap& map) -> Result<Edit> {
    map["ignored"] = {};
    return Edit::unchanged;
  }));
  const auto refused = update_registry([](RegistryMap& map) -> Result<Edit> {
    map["ignored"] = {};
    return fail("refused");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ("refused", refused.error().message());
  EXPECT_EQ("{\"a\": [1]}", read_file());
  EXPECT_EQ(written, fs::last_write_time(file()));

  ASSERT_TRUE(update_registry([](RegistryMap& map) -> Result<Edit> {
    map["b"] = {2};
    return Edit::changed;
  }));
  // The saved map is the loaded one plus the edit, so the existing key a survives.
  EXPECT_EQ((RegistryMap{{"a", {1}}, {"b", {2}}}), load_registry().value());
}

// Two paths that are links to one registry file share one lock, so changes
// made through each cannot lose the other's.
TEST_F(RegistryFileTest, EveryPathToOneFileSharesOneLock) {
  const fs::path shared = dir_.write("shared/registry.json", "{}");
  for (const char* home : {"one", "two"}) {
    fs::create_directories(dir_.path() / home / "qorva");
    fs::create_symlink(shared, dir_.path() / home / "qorva" / "registry.json");
  }
  EnvOverride first_home("XDG_DATA_HOME", (dir_.path() / "one").string());
  // A zero wait takes the lock at once or fails.
  const auto held = lock_registry(std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();

  EnvOverride second_home("XDG_DATA_HOME", (dir_.path() / "two").string());
  // Through the second link the lock is still held, so the 100 ms wait runs out and the error
  // names the shared target's lock file.
  const auto second = lock_registry(std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  EXPECT_NE(std::string::npos, second.error().message().find("shared/registry.json.lock"))
      << second.error().message();
}

// The save of a new name leaves a dangling link in place and creates the
// file it leads to.
TEST_F(RegistryFileTest, SaveThroughADanglingLinkCreatesItsTarget) {
  fs::create_directories(file().parent_path());
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_symlink(dir_.path() / "elsewhere" / "real.json", file());
  ASSERT_TRUE(save_registry({{"x", {}}}));
  // The save writes the link's target, not a file in place of the link.
  EXPECT_TRUE(fs::is_symlink(file()));
  // The one-key map is written as a two-space indented object, its empty byte vector as [].
  EXPECT_EQ("{\n  \"x\": []\n}", dir_.read("elsewhere/real.json"));
}

// A lookup that fails in a way that says nothing about the file means no
// registry; one that may hide a file is an error, since a save would then
// replace a file that exists.
TEST_F(RegistryFileTest, ALinkLoopOrAPathTooLongIsAnEmptyRegistry) {
  fs::create_directories(file().parent_path());
  fs::create_symlink("registry.json", file());
  EXPECT_TRUE(load_registry().value().empty());
  EXPECT_EQ(std::nullopt, lookup_registry("a").value());

  // A 300-character path component is longer than file systems commonly allow a name to be.
  EnvOverride long_home("XDG_DATA_HOME", (dir_.path() / std::string(300, 'x')).string());
  EXPECT_TRUE(load_registry().value().empty());
}

// Fails the n-th system call of the file layer with EIO and records which
// call that was.
class FaultInjectingFileSystem : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(int fail_at) : fail_at_(fail_at) {}
  std::optional<Call> failed;

 protected:
  int fault(Call call, std::string_view) override {
    // Every call is counted, so after the n-th fails the rest run normally and return 0.
    if (++calls_ != fail_at_)
      return 0;
    failed = call;
    return EIO;
  }

 private:
  int fail_at_;
  int calls_ = 0;
};

// Each system call of a change fails in turn. Every failure is reported, and
// the file then holds the old registry or the new one, whole, with no
// temporary file beside it. Only closing a descriptor that was read or
// locked may fail unreported: nothing is lost by it.
TEST_F(RegistryFileTest, EveryFailedSystemCallOfAChangeIsReportedAndLosesNothing) {
  const RegistryMap old_map = {{"a.qorva", Bytes(32, 1)}, {"b.qorva", Bytes(32, 2)}};
  RegistryMap new_map = old_map;
  new_map["c.qorva"] = Bytes(32, 3);
  const std::string old_text = registry::render_registry_text(old_map);
  ASSERT_TRUE(save_registry(old_map));

  std::set<FileSystem::Call> failed_calls;
  // n grows until it passes the number of calls a change makes; that last run fails nothing and
  // must succeed.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    FaultInjectingFileSystem fs(n);
    const auto status = update_registry(
        [](RegistryMap& map) -> Result<Edit> {
          map["c.qorva"] = Bytes(32, 3);
          return Edit::changed;
        },
        std::chrono::milliseconds(0), fs);
    if (!fs.failed) {
      ASSERT_TRUE(status) << status.error().message();
      break;
    }
    failed_calls.insert(*fs.failed);
    // A change reported as done is accepted only when the failed call was a close.
    if (status) {
      EXPECT_EQ(FileSystem::Call::close, *fs.failed);
    } else {
      // Only the last 18 characters are compared, the length of Input/output error, since the
      // message may start with a path.
      EXPECT_EQ("Input/output error",
                status.error().message().substr(status.error().message().size() - 18));
    }
    const auto now = load_registry();
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_TRUE(*now == old_map || *now == new_map);
    EXPECT_EQ(std::set<std::string>({"registry.json", "registry.json.lock"}), names_beside_file());
    // The old text is restored directly so each n starts from the same two-key registry.
    write_file(old_text);
  }
  using Call = FileSystem::Call;
  // Each of these calls must have failed in some run, so every kind the change path makes was
  // tested.
  for (const Call call : {Call::flock, Call::stat, Call::open, Call::read, Call::write, Call::fsync,
                          Call::fchmod, Call::fchown, Call::rename, Call::close}) {
    EXPECT_TRUE(failed_calls.contains(call)) << static_cast<int>(call);
  }
  EXPECT_EQ(new_map, load_registry().value());
}

TEST_F(RegistryFileTest, EveryFailedSystemCallOfALoadIsAnError) {
  const RegistryMap map = {{"a.qorva", Bytes(32, 1)}};
  ASSERT_TRUE(save_registry(map));
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    FaultInjectingFileSystem fs(n);
    const auto loaded = load_registry(fs);
    if (!fs.failed) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(map, *loaded);
      break;
    }
    ++failures;
    // A failed close after the read still yields the full map.
    if (*fs.failed == FileSystem::Call::close) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(map, *loaded);
    } else {
      ASSERT_FALSE(loaded) << static_cast<int>(*fs.failed);
      EXPECT_EQ("Input/output error", loaded.error().message());
    }
  }
  EXPECT_GE(failures, 4);  // stat, open, fstat, read at least
}

}  // namespace
}  // namespace qorva::app
