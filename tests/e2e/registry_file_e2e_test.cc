// The registry file under the hands of other programs and other users: the
// commands end with a clear error or a whole registry, never a hang, a
// signal, a lost entry or a pile of temporary files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qorva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A registry of `entries` valid names, none of them the reserved one.
std::string large_registry(int entries) {
  std::string text = "{";
  for (int i = 0; i < entries; ++i) {
    text += (i == 0 ? "\n  \"user" : ",\n  \"user") + std::to_string(i) + ".qorva\": [";
    for (int b = 0; b < 32; ++b)
      text += (b == 0 ? "\n    " : ",\n    ") + std::to_string((i + b) % 256);
    text += "\n  ]";
  }
  return text + "\n}";
}

class RegistryFileE2eTest : public ::testing::Test {
 protected:
  ProcessOptions options(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env = {}) const {
    ProcessOptions o = qorva_in(data_.path(), std::move(args), std::move(env));
    o.timeout = 60s;
    return o;
  }
  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) const {
    return run_process(options(std::move(args), std::move(env)));
  }
  fs::path file() const { return data_.path() / "qorva" / "registry.json"; }

  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.find("tmp") != std::string::npos)
        names.push_back(name);
    }
    return names;
  }

  TempDir data_;
};

// Only a regular file is read: a FIFO neither blocks the reader nor is read,
// and a device is not read until memory runs out.
TEST_F(RegistryFileE2eTest, AFifoOrADeviceInTheFilesPlaceIsAClearError) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(0, ::mkfifo(file().c_str(), 0600));
  auto result = run({"resolve", "-n", "alice.qorva"});
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("Error: not a regular file: " + file().string() + "\n", result.err);

  fs::remove(file());
  fs::create_symlink("/dev/zero", file());
  result = run({"resolve", "-n", "alice.qorva"});
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("Error: not a regular file: " + file().string() + "\n", result.err);
}

// Memory running out while the file is read is said in words.
TEST_F(RegistryFileE2eTest, RunningOutOfMemoryWhileReadingIsSaidInWords) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  data_.write("qorva/registry.json", "{\"" + std::string(150'000'000, 'k') + "\": [1]}");
  auto o = options({"resolve", "-n", "alice.qorva"});
  o.args.insert(o.args.begin(), {"/usr/bin/prlimit", "--as=300000000", "--"});
  const auto result = run_process(o);
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("Error: out of memory reading the registry file\n", result.err);
}

// Another program cutting the file short in place while it is read leads to
// an error or a result, never a signal.
TEST_F(RegistryFileE2eTest, AFileCutShortWhileItIsReadNeverKillsTheReader) {
  const std::string text = large_registry(60000);
  data_.write("qorva/registry.json", text);
  std::atomic<bool> stop = false;
  std::thread cutter([&] {
    while (!stop) {
      const int fd = ::open(file().c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0)
        return;
      std::this_thread::sleep_for(2ms);
      for (std::size_t at = 0; at < text.size() && !stop;) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0)
          break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto result = run({"resolve", "-n", "user7.qorva"});
    EXPECT_EQ(0, result.signal) << result.err;
    EXPECT_TRUE(result.exit_code == 0 || result.err.starts_with("Error: ")) << result.err;
  }
  stop = true;
  cutter.join();
}

// Saves killed at any moment leave the registry whole and at most one
// temporary file beside it, however many there were.
TEST_F(RegistryFileE2eTest, KilledSavesLeaveAtMostOneTemporaryFile) {
  const std::string text = large_registry(40000);
  data_.write("qorva/registry.json", text);
  std::mt19937 random(20261216);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    BackgroundProcess node(options({"start", "-l", "127.0.0.1:0"}));
    ASSERT_TRUE(node.wait_for_output("Starting", 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
    node.send_signal(i % 2 == 0 ? SIGKILL : SIGTERM);
    node.wait();
    if (node.out().find("QORVA Node running") != std::string::npos) {
      // The save was done before the signal: undo it to try again.
      data_.write("qorva/registry.json", text);
    }
  }
  EXPECT_LE(temporary_files().size(), 1u) << ::testing::PrintToString(temporary_files());
  const auto resolved = run({"resolve", "-n", "user7.qorva"});
  EXPECT_EQ(0, resolved.exit_code) << resolved.err;

  // The next whole save clears what is left.
  BackgroundProcess node(options({"start", "-l", "127.0.0.1:0"}));
  ASSERT_TRUE(node.wait_for_output("QORVA Node running", 60s)) << node.out();
  node.send_signal(SIGINT);
  EXPECT_EQ(0, node.wait().exit_code);
  EXPECT_TRUE(temporary_files().empty()) << ::testing::PrintToString(temporary_files());
}

// start only reads a registry that already holds the reserved name, so it
// runs from a data directory its user may read but not write.
TEST_F(RegistryFileE2eTest, StartNeedsNoWriteAccessWhenTheReservedNameIsThere) {
  std::string ids = "7";
  for (int i = 1; i < 32; ++i)
    ids += ",7";
  data_.write("qorva/registry.json", "{\"qorva.org\": [" + ids + "]}");
  for (const fs::path& path : {data_.path(), data_.path() / "qorva"})
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(file().c_str(), 0644));

  auto o = options({"start", "-l", "127.0.0.1:0"});
  o.args.insert(o.args.begin(),
                {"/usr/bin/setpriv", "--reuid=12345", "--regid=12345", "--clear-groups"});
  BackgroundProcess node(o);
  ASSERT_TRUE(node.wait_for_output("QORVA Node running", 30s)) << node.out() << node.err();
  node.send_signal(SIGINT);
  const auto result = node.wait();
  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("✅ qorva.org already registered\n")) << result.out;
  EXPECT_FALSE(fs::exists(data_.path() / "qorva" / "registry.json.lock"));
}

// The warnings for entries the registry cannot use come once each, after the
// proof of work and before the registry's own events, also when the
// registration is then refused.
TEST_F(RegistryFileE2eTest, SkipWarningsComeOnceBeforeTheRegistrysEvents) {
  std::string ids = "5";
  for (int i = 1; i < 32; ++i)
    ids += ",5";
  const std::string text = R"({"alice.qorva": [1, 2, 3], "a.b.c": [)" + ids + "]}";
  const std::map<std::string, std::optional<std::string>> env = {{"SPDLOG_LEVEL", "info"},
                                                                 {"NO_COLOR", "1"}};
  const std::string warnings[] = {
      "Skipping invalid registry entry for alice.qorva: wrong node_id length",
      "Skipping invalid registry entry for a.b.c: not in name.suffix format",
  };
  const struct {
    std::vector<std::string> args;
    std::string next_event;  // the first event after the warnings
  } cases[] = {
      {{"register", "-n", "alice", "--pow-difficulty", "0"},
       "PoW verified for name registration: alice.qorva"},
      {{"register", "-n", "bob", "-s", "xyz", "--pow-difficulty", "0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    data_.write("qorva/registry.json", text);
    const auto result = run(c.args, env);
    const std::string& out = result.out;
    const auto pow_line = out.find("✅ PoW verified - Sybil attack prevented\n");
    ASSERT_NE(std::string::npos, pow_line) << out;
    const auto next = c.next_event.empty() ? out.size() : out.find(c.next_event);
    ASSERT_NE(std::string::npos, next) << out;
    for (const auto& warning : warnings) {
      const auto at = out.find(warning);
      ASSERT_NE(std::string::npos, at) << warning << "\n" << out;
      EXPECT_EQ(std::string::npos, out.find(warning, at + 1)) << "twice: " << warning;
      EXPECT_LT(pow_line, at) << out;
      EXPECT_LT(at, next) << out;
    }
  }
}

}  // namespace
}  // namespace qorva::testing
