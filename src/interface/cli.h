// The command line: one top-level command with six subcommands. The grammar
// is declared as data in cli.cc; one function parses against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva::interface::cli {

struct Start {
  std::string listen;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Peers {
  friend bool operator==(const Peers&, const Peers&) = default;
};
struct Resolve {
  std::string name;
  friend bool operator==(const Resolve&, const Resolve&) = default;
};
struct Register {
  std::string name;
  std::string suffix;
  std::uint8_t pow_difficulty = 0;
  bool no_pow = false;
  bool skip_dns_verify = false;
  friend bool operator==(const Register&, const Register&) = default;
};
struct Send {
  std::string node_id;
  std::string message;
  friend bool operator==(const Send&, const Send&) = default;
};

using Commands = std::variant<Start, Status, Peers, Resolve, Register, Send>;

// What the parser says instead of a command line: help or a usage error,
// the stream it goes to and the exit status that follows.
struct ParseExit {
  enum class Stream { out, err };
  Stream stream;
  std::string text;  // complete, ending with a line break
  int status;
};

struct QORVACli {
  Commands command;

  // Parses `args`, the whole argument vector including the invocation name
  // (which may be missing). Gives the command line, or help or a usage error.
  static std::variant<QORVACli, ParseExit> parse(const std::vector<std::string>& args);

  // Parses the process's arguments. On help or a usage error it prints and
  // exits the process (0 for help asked for, 2 otherwise) and does not return.
  static QORVACli parse_args(int argc, char** argv);
};

}  // namespace qorva::interface::cli
