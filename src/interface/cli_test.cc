/*
 * Tests QORVACli::parse on its own, without printing or exiting: a successful parse is compared
 * field by field as a Commands value, a usage error by its first line, its status 2, its standard
 * error stream and its closing hint, and help by its first line, its status 0 and standard output.
 * A few help and error texts are compared whole, and the last test feeds whole argument vectors to
 * check which invocation name the usage line shows.
 */
#include "interface/cli.h"

#include <gtest/gtest.h>

namespace qorva::interface::cli {
namespace {

// Takes the arguments by value so that it can put an invocation path in front of them. parse
// expects the whole argument vector, and the tests below show that usage prints only the path's
// last component, "qorva_node".
std::variant<QORVACli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/qorva_node");
  return QORVACli::parse(args);
}

TEST(CliTest, CommandsAndTheirFields) {
  struct Case {
    std::vector<std::string> args;
    Commands expected;
  } cases[] = {
      {{"start"}, Start{"0.0.0.0:8080"}},
      {{"start", "-l", "127.0.0.1:9000"}, Start{"127.0.0.1:9000"}},
      {{"start", "--listen=localhost:1"}, Start{"localhost:1"}},
      {{"status"}, Status{}},
      {{"peers"}, Peers{}},
      {{"resolve", "--name", "alice.qorva"}, Resolve{"alice.qorva"}},
      {{"resolve", "-nalice"}, Resolve{"alice"}},
      {{"register", "--name", "alice"}, Register{"alice", "qorva", 4, false, false}},
      {{"register", "-n", "bob", "-s", "com", "--pow-difficulty", "0"},
       Register{"bob", "com", 0, false, false}},
      {{"register", "-n", "bob", "--pow-difficulty=255", "--no-pow", "--skip-dns-verify"},
       Register{"bob", "qorva", 255, true, true}},
      {{"register", "--name", " spaced ", "-s", "COM"},
       Register{" spaced ", "COM", 4, false, false}},
      {{"send", "-n", "abc", "-m", "hello"}, Send{"abc", "hello"}},
      {{"send", "--message", "-", "--node-id", "x"}, Send{"x", "-"}},
      // The empty text is a value like any other, in every form.
      {{"resolve", "-n", ""}, Resolve{""}},
      {{"register", "--name="}, Register{"", "qorva", 4, false, false}},
      {{"register", "--name", "", "-s", ""}, Register{"", "", 4, false, false}},
      {{"send", "-n=", "-m", ""}, Send{"", ""}},
      {{"start", "-l="}, Start{""}},
      {{"start", "-l=127.0.0.1:1"}, Start{"127.0.0.1:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto outcome = parse(c.args);
    // ASSERT stops this iteration when parse gave a ParseExit, before std::get<QORVACli> would
    // throw std::bad_variant_access. The streamed parser text shows why the parse failed.
    ASSERT_TRUE(std::holds_alternative<QORVACli>(outcome)) << std::get<ParseExit>(outcome).text;
    // The defaulted operator== compares the whole variant, so both the alternative and every field
    // must match.
    EXPECT_EQ(c.expected, std::get<QORVACli>(outcome).command);
  }
}

// Each case gives an argument list that must fail and the first line of its message. Only that
// line is compared, so the usage line and any tip that follow may vary. The cases cover unknown
// subcommands, options of another subcommand, repeated options and flags, a missing value where
// the next argument is an option, pow difficulties below 0, above 255 or past any integer width,
// non-digits, invalid bytes, values given to flags, option clusters and arguments after "--".
TEST(CliTest, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"stat"}, "error: unrecognized subcommand 'stat'"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"status", "--listen", "x"}, "error: unexpected argument '--listen' found"},
      {{"status", "extra"}, "error: unexpected argument 'extra' found"},
      {{"resolve"}, "error: the following required arguments were not provided:"},
      {{"send", "--node-id", "abc"}, "error: the following required arguments were not provided:"},
      {{"register", "--name", "a", "--name", "b"},
       "error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"register", "-n", "a", "--no-pow", "--no-pow"},
       "error: the argument '--no-pow' cannot be used multiple times"},
      {{"register", "--name"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"resolve", "-n"}, "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"register", "-n", "--no-pow"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"send", "-n", "abc", "-m"},
       "error: a value is required for '--message <MESSAGE>' but none was supplied"},
      {{"send", "-n", "-m", "x"},
       "error: a value is required for '--node-id <NODE_ID>' but none was supplied"},
      {{"register", "-n", "a", "--pow-difficulty", "256"},
       "error: invalid value '256' for '--pow-difficulty <POW_DIFFICULTY>': 256 is not in 0..=255"},
      {{"register", "-n", "a", "--pow-difficulty", "-1"},
       "error: invalid value '-1' for '--pow-difficulty <POW_DIFFICULTY>': -1 is not in 0..=255"},
      {{"register", "-n", "a", "--pow-difficulty", "four"},
       "error: invalid value 'four' for '--pow-difficulty <POW_DIFFICULTY>': invalid digit found "
       "in string"},
      {{"register", "-n", "a", "--pow-difficulty", "99999999999999999999999"},
       "error: invalid value '99999999999999999999999' for '--pow-difficulty <POW_DIFFICULTY>': "
       "99999999999999999999999 is not in 0..=255"},
      {{"register", "-n", "a\xFF"},
       "error: invalid value 'a\xEF\xBF\xBD' for '--name <NAME>': invalid UTF-8"},
      {{"register", "-n", "a", "--no-pow=yes"},
       "error: unexpected value 'yes' for '--no-pow' found; no more were expected"},
      {{"register", "-n", "a", "--no-pow="},
       "error: unexpected value '' for '--no-pow' found; no more were expected"},
      {{"status", "--help=x"},
       "error: unexpected value 'x' for '--help' found; no more were expected"},
      {{"--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected"},
      {{"status", "-h=x"}, "error: unexpected value 'x' for '-h' found; no more were expected"},
      // A cluster is read one option at a time, up to the first that is unknown.
      {{"send", "-xh"}, "error: unexpected argument '-x' found"},
      {{"-xh"}, "error: unexpected argument '-x' found"},
      {{"resolve", "-n", "a", "-\xC3\xA9"}, "error: unexpected argument '-\xC3\xA9' found"},
      // After "--" nothing is an option or a subcommand.
      {{"--"}, "error: 'qorva_node' requires a subcommand but one was not provided"},
      {{"--", "status"}, "error: unexpected argument 'status' found"},
      {{"status", "--", "-h"}, "error: unexpected argument '-h' found"},
      {{"\xFF"}, "error: invalid UTF-8 was detected"},
      {{"Start"}, "error: unrecognized subcommand 'Start'"},
      {{"reg"}, "error: unrecognized subcommand 'reg'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(2, exit.status);
    EXPECT_EQ(ParseExit::Stream::err, exit.stream);
    // When the text has no line break, find gives npos and substr(0, npos) takes the whole text.
    EXPECT_EQ(c.first_line, exit.text.substr(0, exit.text.find('\n')));
    // Every usage error, whatever its first line, must end with a blank line and the same hint.
    EXPECT_TRUE(exit.text.ends_with("\n\nFor more information, try '--help'.\n")) << exit.text;
  }
}

// Every missing required option is listed on its own indented line. The usage line that follows
// names only the subcommand's required options.
TEST(CliTest, MissingRequiredOptionsAreListedWithTheUsage) {
  const auto exit = std::get<ParseExit>(parse({"send"}));
  EXPECT_EQ(
      "error: the following required arguments were not provided:\n"
      "  --node-id <NODE_ID>\n"
      "  --message <MESSAGE>\n"
      "\n"
      "Usage: qorva_node send --node-id <NODE_ID> --message <MESSAGE>\n"
      "\n"
      "For more information, try '--help'.\n",
      exit.text);
}

TEST(CliTest, NearMissesGetATip) {
  struct Case {
    std::vector<std::string> args;
    std::string tip;
  } cases[] = {
      {{"stats"}, "  tip: a similar subcommand exists: 'status'"},
      {{"registr"}, "  tip: a similar subcommand exists: 'register'"},
      {{"register", "--nmae", "x"}, "  tip: a similar argument exists: '--name'"},
      {{"register", "-n", "x", "--no-pw"}, "  tip: a similar argument exists: '--no-pow'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto exit = std::get<ParseExit>(parse(c.args));
    EXPECT_NE(std::string::npos, exit.text.find("\n\n" + c.tip + "\n\nUsage: ")) << exit.text;
  }
  // No tip for what is far from every name, nor one that names the very
  // option the error is about.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"xyzzy"}, {"--"}, {"--", "status"}, {"--help=x"}, {"status", "--help=x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto exit = std::get<ParseExit>(parse(args));
    // A tip is refused for a name far from every other name, for arguments after "--", and for
    // "--help=x", whose nearest name would be "--help" itself.
    EXPECT_EQ(std::string::npos, exit.text.find("tip:")) << exit.text;
  }
}

// "-h" wins wherever it stands: after other options, first in a cluster ("-hx", "-hn") or inside a
// later one ("-hm"). Because a cluster is read left to right, "-hx" gives help while "-xh" fails
// on "-x". "help" followed by a subcommand name gives that subcommand's help, "help help"
// included.
TEST(CliTest, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // the about text of the command whose help it is
  } cases[] = {
      {{"--help"}, "Valdreth"},
      {{"-h"}, "Valdreth"},
      {{"-hx"}, "Valdreth"},
      {{"help"}, "Valdreth"},
      {{"help", "register"}, "Register a name"},
      {{"help", "help"}, "Print this message or the help of the given subcommand(s)"},
      {{"register", "--help"}, "Register a name"},
      {{"register", "--pow-difficulty", "7", "-h"}, "Register a name"},
      {{"status", "-hx"}, "Show node status"},
      {{"send", "-hn", "abc", "-m", "x"}, "Send a message to a node"},
      {{"send", "-n", "abc", "-hm", "x"}, "Send a message to a node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ(ParseExit::Stream::out, exit.stream);
    EXPECT_EQ(c.first_line, exit.text.substr(0, exit.text.find('\n'))) << exit.text;
  }
}

// With no arguments at all the full top-level help is printed, but on standard error with status
// 2, because no help was asked for.
TEST(CliTest, BareInvocationShowsTopLevelHelpOnStandardError) {
  const auto exit = std::get<ParseExit>(parse({}));
  EXPECT_EQ(2, exit.status);
  EXPECT_EQ(ParseExit::Stream::err, exit.stream);
  EXPECT_EQ(
      "Valdreth\n"
      "\n"
      "Usage: qorva_node <COMMAND>\n"
      "\n"
      "Commands:\n"
      "  start     Start a QORVA node\n"
      "  status    Show node status\n"
      "  peers     List known peers\n"
      "  resolve   Resolve a name\n"
      "  register  Register a name\n"
      "  send      Send a message to a node\n"
      "  help      Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help  Print help\n",
      exit.text);
}

// Each option shows its "[default: ...]" after its description. Descriptions start in one column,
// set by the longest option text, "--pow-difficulty <POW_DIFFICULTY>".
TEST(CliTest, RegisterHelpShowsEveryOptionWithItsDefault) {
  const auto exit = std::get<ParseExit>(parse({"help", "register"}));
  EXPECT_EQ(
      "Register a name\n"
      "\n"
      "Usage: qorva_node register [OPTIONS] --name <NAME>\n"
      "\n"
      "Options:\n"
      "  -n, --name <NAME>\n"
      "  -s, --suffix <SUFFIX>                  [default: qorva]\n"
      "      --pow-difficulty <POW_DIFFICULTY>  PoW difficulty (number of leading zeros, "
      "default 4 = ~5 seconds) [default: 4]\n"
      "      --no-pow                           Skip PoW (not recommended, allows spam)\n"
      "      --skip-dns-verify                  Skip DNS verification (testing only - allows "
      "domain squatting)\n"
      "  -h, --help                             Print help\n",
      exit.text);
}

// The help subcommand's own help has an Arguments section and no Options section.
TEST(CliTest, HelpOfHelp) {
  const auto exit = std::get<ParseExit>(parse({"help", "help"}));
  EXPECT_EQ(
      "Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Usage: qorva_node help [COMMAND]...\n"
      "\n"
      "Arguments:\n"
      "  [COMMAND]...  Print help for the subcommand(s)\n",
      exit.text);
}

// These cases call QORVACli::parse directly, because the helper would put a name first. An empty
// vector, an empty name, or a name whose last component is not valid UTF-8 makes usage fall back
// to "qorva". Otherwise usage shows the path's last component, e.g. "./build/qorva_node" gives
// "qorva_node".
TEST(CliTest, InvocationNameShownInUsage) {
  struct Case {
    std::vector<std::string> argv;
    std::string usage;
  } cases[] = {
      {{}, "Usage: qorva <COMMAND>"},
      {{"./build/qorva_node"}, "Usage: qorva_node <COMMAND>"},
      {{"qorva_node"}, "Usage: qorva_node <COMMAND>"},
      {{"/bin/\xFF"}, "Usage: qorva <COMMAND>"},
      {{""}, "Usage: qorva <COMMAND>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    const auto exit = std::get<ParseExit>(QORVACli::parse(c.argv));
    EXPECT_NE(std::string::npos, exit.text.find(c.usage)) << exit.text;
  }
}

}  // namespace
}  // namespace qorva::interface::cli
