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
      ProcessOptions options;
      options.args = qorva_args(command);
      options.env.emplace("XDG_DATA_HOME", data.path().string());
      options.cwd = data.path();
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

}  // namespace
}  // namespace qorva::testing
