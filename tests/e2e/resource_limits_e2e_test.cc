// The built program under address-space limits from too small to load up to
// comfortable: whatever it cannot get, memory or a thread, it ends with a
// message and a status, and never hangs or aborts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qorva::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ResourceLimitsE2eTest, EveryLimitEndsWithAStatusAndAMessage) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
  TempDir data;
  std::string id = "7";
  for (int i = 1; i < 32; ++i)
    id += ",7";
  data.write("qorva/registry.json", R"({"alice.qorva": [)" + id + "]}");
  const std::vector<std::vector<std::string>> commands = {
      {"resolve", "-n", "alice.qorva"},
      {"status"},
      {"register", "-n", "bob", "--pow-difficulty", "0"},
  };
  for (const auto& command : commands) {
    for (std::uint64_t limit = 16 * kMiB; limit <= 200 * kMiB; limit += 4 * kMiB) {
      SCOPED_TRACE(command[0] + " under " + std::to_string(limit / kMiB) + " MiB");
      ProcessOptions options = qorva_in(data.path(), command);
      options.timeout = std::chrono::seconds(20);
      options.address_space_limit = limit;
      const auto result = run_process(options);

      // A run that hangs is killed at the timeout and shows up here as a signal.
      EXPECT_EQ(0, result.signal) << result.err;
      EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1 || result.exit_code == 101)
          << result.exit_code << "\n"
          << result.err;
      if (result.exit_code != 0) {
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(std::string::npos, result.err.find("std::bad_alloc")) << result.err;
      }
      if (result.exit_code == 101) {
        // Building it, or its own bookkeeping once it runs.
        EXPECT_TRUE(result.err.starts_with("Failed building the Runtime: ") ||
                    result.err.starts_with("The Runtime failed: "))
            << result.err;
      } else if (result.exit_code == 1) {
        EXPECT_NE(std::string::npos, result.err.find("Error: ")) << result.err;
      }
    }
  }
}

// The cryptographic library is told by its configuration, which the user's
// environment names, to load no algorithms at all: every command that needs
// one ends with a message and a status.
TEST(ResourceLimitsE2eTest, ACryptoLibraryWithoutAlgorithmsEndsWithAMessage) {
  TempDir data;
  data.write("no_algorithms.cnf",
             "openssl_conf = openssl_init\n"
             "[openssl_init]\n"
             "providers = provider_sect\n"
             "[provider_sect]\n"
             "null = null_sect\n"
             "[null_sect]\n"
             "activate = 1\n");
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"register", "-n", "bob", "--pow-difficulty", "0"},
           {"start", "--listen", "127.0.0.1:0"},
       }) {
    SCOPED_TRACE(command[0]);
    ProcessOptions options = qorva_in(
        data.path(), command, {{"OPENSSL_CONF", (data.path() / "no_algorithms.cnf").string()}});
    options.timeout = std::chrono::seconds(20);
    const auto result = run_process(options);
    EXPECT_EQ(0, result.signal) << result.err;
    EXPECT_EQ(1, result.exit_code) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("Error: random source failed")) << result.err;
  }
}

}  // namespace
}  // namespace qorva::testing
