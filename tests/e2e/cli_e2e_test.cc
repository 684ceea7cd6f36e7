// The built program's command line: streams, exact lines and exit statuses.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qorva::testing {
namespace {

// Gtest builds a new fixture for each test, so every test gets its own TempDir and starts with an
// empty data directory, unaffected by registrations in other tests.
class CliE2eTest : public ::testing::Test {
 protected:
  // Each call starts the program afresh against the fixture's directory; `env` is passed to
  // qorva_in together with the arguments.
  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    return run_process(qorva_in(data_.path(), std::move(args), std::move(env)));
  }

  TempDir data_;
};

TEST_F(CliE2eTest, BareInvocationPrintsHelpToStandardErrorWithStatus2) {
  const auto result = run({});
  EXPECT_EQ(2, result.exit_code);
  // Only standard error carries the help here; standard output must stay empty.
  EXPECT_EQ("", result.out);
  EXPECT_TRUE(result.err.starts_with("Valdreth\n\nUsage: qorva_node <COMMAND>\n")) << result.err;
}

TEST_F(CliE2eTest, HelpAskedForGoesToStandardOutputWithStatus0) {
  const auto top = run({"--help"});
  EXPECT_EQ(0, top.exit_code);
  EXPECT_EQ("", top.err);
  // A substring search, so the test does not depend on where the register line falls in the
  // command list.
  EXPECT_NE(std::string::npos, top.out.find("  register  Register a name\n"));

  // The help subcommand gives the same result as asking for help on register, with status 0 and
  // text on standard output.
  const auto sub = run({"help", "register"});
  EXPECT_EQ(0, sub.exit_code);
  EXPECT_TRUE(sub.out.starts_with(
      "Register a name\n\nUsage: qorva_node register [OPTIONS] --name <NAME>\n"))
      << sub.out;

  // -h in a cluster asks for help before anything else in it is looked at.
  const auto cluster = run({"send", "-hn", "abc", "-m", "x"});
  EXPECT_EQ(0, cluster.exit_code);
  EXPECT_EQ("", cluster.err);
  EXPECT_TRUE(cluster.out.starts_with("Send a message to a node\n\nUsage: qorva_node send "))
      << cluster.out;
}

TEST_F(CliE2eTest, UsageErrorsGoToStandardErrorWithStatus2) {
  // One row per rejected command line; `first_line` is the exact text expected before the first
  // newline of standard error.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"stauts"}, "error: unrecognized subcommand 'stauts'"},
      {{"register", "-n", "a", "-n", "b"},
       "error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"resolve"}, "error: the following required arguments were not provided:"},
      {{"register", "-n", "a", "--pow-difficulty", "256"},
       "error: invalid value '256' for '--pow-difficulty <POW_DIFFICULTY>': 256 is not in 0..=255"},
      {{"register", "-n", "a", "--pow-difficulty", "-1"},
       "error: invalid value '-1' for '--pow-difficulty <POW_DIFFICULTY>': -1 is not in 0..=255"},
      {{"register", "-n", "a", "--pow-difficulty", "four"},
       "error: invalid value 'four' for '--pow-difficulty <POW_DIFFICULTY>': invalid digit found "
       "in string"},
      {{"register", "-n"}, "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"status", "--help=x"},
       "error: unexpected value 'x' for '--help' found; no more were expected"},
      {{"--", "status"}, "error: unexpected argument 'status' found"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the argument list that caused it.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = run(c.args);
    EXPECT_EQ(2, result.exit_code);
    EXPECT_EQ("", result.out);
    // If standard error held no newline, find returns npos and substr keeps the whole text, so a
    // missing newline shows up as a mismatch, not an exception.
    EXPECT_EQ(c.first_line, result.err.substr(0, result.err.find('\n')));
    EXPECT_TRUE(result.err.ends_with("\nFor more information, try '--help'.\n"));
  }
  // Run separately because the loop compares only the first line, and the tip comes later in the
  // message.
  const auto near_miss = run({"stauts"});
  EXPECT_NE(std::string::npos, near_miss.err.find("tip: a similar subcommand exists: 'status'"));
}

// The empty name is a name: resolve looks it up, register claims ".qorva".
TEST_F(CliE2eTest, AnEmptyNameIsAName) {
  const auto absent = run({"resolve", "-n", ""});
  EXPECT_EQ(0, absent.exit_code) << absent.err;
  EXPECT_EQ("❌ Name not found: \n", absent.out);

  // The `--name=` form gives an empty value, and the output shows the name registered with
  // ".qorva" appended.
  const auto registered = run({"register", "--name="});
  EXPECT_EQ(0, registered.exit_code) << registered.err;
  EXPECT_TRUE(
      registered.out.ends_with("\n✅ Registered: .qorva → 2bbb9d46bb44e923\n   Security: ✅ PoW "
                               "verified, ⚠️ N/A DNS "
                               "verified\n"))
      << registered.out;

  // Works only because the registration above was written to this test's own directory; resolve is
  // given the full name.
  const auto resolved = run({"resolve", "-n", ".qorva"});
  EXPECT_EQ(0, resolved.exit_code) << resolved.err;
  EXPECT_EQ(
      "✅ Resolved: .qorva → 2bbb9d46bb44e923\n   Full node_id: "
      "2bbb9d46bb44e92395c4373fe9e8c87883d76b2c0aba98d5b585e8532665d6bd\n",
      resolved.out);
}

TEST_F(CliE2eTest, PeersAndSendPrintTheirFixedLines) {
  // Even at debug level, standard error is expected to stay empty for these commands.
  const auto peers = run({"peers"}, {{"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(0, peers.exit_code);
  EXPECT_EQ("Peer discovery not yet implemented\n", peers.out);
  EXPECT_EQ("", peers.err);

  const auto send = run({"send", "-n", "abc", "-m", "hello"});
  EXPECT_EQ(0, send.exit_code);
  EXPECT_EQ("Sending to abc not implemented: hello\n", send.out);
  EXPECT_EQ("", send.err);
}

TEST_F(CliE2eTest, AnInvalidLogDirectiveIsReportedAndIgnored) {
  // The bad directive produces a warning, but the command still runs normally and exits 0.
  const auto result = run({"peers"}, {{"SPDLOG_LEVEL", "chatty"}});
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("Peer discovery not yet implemented\n", result.out);
  EXPECT_EQ("warning: ignoring invalid SPDLOG_LEVEL directive 'chatty'\n", result.err);
}

}  // namespace
}  // namespace qorva::testing
