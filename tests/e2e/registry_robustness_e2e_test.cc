// Broken registry files never crash the program and are never rewritten:
// every command that reads one ends with a clear error and exit status 1,
// and the file stays byte for byte as it was.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qorva::testing {
namespace {

class RegistryRobustnessE2eTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) const {
    return run_process(qorva_in(data_.path(), std::move(args)));
  }

  // Writes `text` as the registry file, runs the reading commands on it
  // (resolve, and register unless `resolve_only`), and checks the refusal and
  // that the file is untouched.
  void expect_refused(const std::string& text, bool resolve_only = false) const {
    data_.write("qorva/registry.json", text);
    std::vector<std::vector<std::string>> commands = {{"resolve", "-n", "alice.qorva"}};
    if (!resolve_only)
      commands.push_back({"register", "-n", "alice"});
    for (const auto& args : commands) {
      const auto result = run(args);
      EXPECT_EQ(1, result.exit_code) << args[0];
      EXPECT_TRUE(result.err.starts_with("Error: ")) << args[0] << ": " << result.err;
      EXPECT_EQ(std::string::npos, result.out.find("Computing")) << args[0];
      ASSERT_TRUE(data_.read("qorva/registry.json") == text) << args[0] << " changed the file";
    }
  }

  TempDir data_;
};

TEST_F(RegistryRobustnessE2eTest, AFileCutShortAtAnyByteIsRefused) {
  std::string valid = "{\n  \"alice.qorva\": [\n";
  for (int i = 0; i < 32; ++i)
    valid += "    " + std::to_string(i * 7) + (i < 31 ? ",\n" : "\n");
  valid += "  ],\n  \"b\\u00e9b\\n.qorva\": []\n}";
  for (std::size_t length = 0; length < valid.size(); ++length) {
    SCOPED_TRACE(length);
    data_.write("qorva/registry.json", valid.substr(0, length));
    const auto result = run({"resolve", "-n", "alice.qorva"});
    ASSERT_EQ(1, result.exit_code) << result.out;
    ASSERT_TRUE(result.err.starts_with("Error: ")) << result.err;
    ASSERT_EQ(valid.substr(0, length), data_.read("qorva/registry.json"));
  }
  // Cut at every offset, register refuses too: a sample keeps the cost low.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, valid.size() / 2, valid.size() - 1}) {
    SCOPED_TRACE(length);
    expect_refused(valid.substr(0, length));
  }
}

TEST_F(RegistryRobustnessE2eTest, RandomBytesAreRefused) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int file = 0; file < 20; ++file) {
    std::string text(64 + file * 97, '\0');
    for (auto& c : text)
      c = static_cast<char>(byte(random));
    text[0] = '\x01';  // never a JSON value's first byte
    SCOPED_TRACE(file);
    expect_refused(text);
  }
}

TEST_F(RegistryRobustnessE2eTest, HugeAndDeepInputsAreRefused) {
  expect_refused(std::string(200000, '[') + std::string(200000, ']'));
  expect_refused("{\"alice.qorva\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
  // Both commands share the reader: the 100 MB texts go through one of them.
  expect_refused("\"" + std::string(100 * 1000 * 1000, 'a') + "\"", /*resolve_only=*/true);
  expect_refused("{\"" + std::string(100 * 1000 * 1000, 'a') + "\": 1}", /*resolve_only=*/true);
}

// A well-formed file with a 1 MB key is a valid registry: it is read, its
// other keys resolve, and reading it rewrites nothing. (A whole megabyte
// cannot be passed as one argument, so the long key itself is not looked up.)
TEST_F(RegistryRobustnessE2eTest, AMegabyteKeyIsReadLikeAnyOther) {
  const std::string text =
      "{\"" + std::string(1000 * 1000, 'k') + "\": [1, 2], \"alice.qorva\": [3, 4]}";
  data_.write("qorva/registry.json", text);
  const auto found = run({"resolve", "-n", "alice.qorva"});
  EXPECT_EQ(0, found.exit_code) << found.err;
  EXPECT_EQ("✅ Resolved: alice.qorva → 0304\n   Full node_id: 0304\n", found.out);
  EXPECT_EQ(text, data_.read("qorva/registry.json"));
}

}  // namespace
}  // namespace qorva::testing
