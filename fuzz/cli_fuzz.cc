// Argument vectors in (NUL-separated): a command line, or help or a usage
// error with its status, never a crash. What the parser says must fit the
// outcome: help goes to standard output with status 0; a usage error goes to
// standard error with status 2, names its problem on a first line starting
// "error: ", ends with the pointer to --help, and never offers as a tip the
// very word it refuses. The bare invocation is the one status 2 that shows
// help instead. Every text field of a command line is valid UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "interface/cli.h"

namespace {

using qorva::interface::cli::ParseExit;

void check(bool holds) {
  if (!holds)
    std::abort();
}

// The word between `prefix` and `suffix` when `line` is made of the three.
std::string_view between(std::string_view line, std::string_view prefix, std::string_view suffix) {
  if (line.size() < prefix.size() + suffix.size() || !line.starts_with(prefix) ||
      !line.ends_with(suffix))
    return {};
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

// `lines_are_ours`: no argument holds a line break, so every line break in
// `text` is the parser's own.
void check_usage_error(std::string_view text, bool lines_are_ours) {
  check(text.starts_with("error: "));
  check(text.ends_with("\n\nFor more information, try '--help'.\n"));
  check(text.find("\nUsage: ") != text.npos);

  const std::string_view first_line = text.substr(0, text.find('\n'));
  std::string_view refused = between(first_line, "error: unexpected argument '", "' found");
  if (refused.empty())
    refused = between(first_line, "error: unrecognized subcommand '", "'");
  const auto tip = text.find("\n  tip: a similar ");
  if (!lines_are_ours || refused.empty() || tip == text.npos)
    return;
  const std::string_view tip_line = text.substr(tip + 1, text.find('\n', tip + 1) - tip - 1);
  constexpr std::string_view kExists = " exists: '";
  const auto exists = tip_line.find(kExists);
  check(exists != tip_line.npos && tip_line.ends_with('\''));
  const std::size_t from = exists + kExists.size();
  check(tip_line.substr(from, tip_line.size() - from - 1) != refused);
}

void check_texts(const qorva::interface::cli::Commands& command) {
  using namespace qorva::interface::cli;
  std::vector<std::string_view> texts;
  if (const auto* start = std::get_if<Start>(&command))
    texts = {start->listen};
  else if (const auto* resolve = std::get_if<Resolve>(&command))
    texts = {resolve->name};
  else if (const auto* reg = std::get_if<Register>(&command))
    texts = {reg->name, reg->suffix};
  else if (const auto* send = std::get_if<Send>(&command))
    texts = {send->node_id, send->message};
  for (const auto text : texts)
    check(qorva::utf8::is_valid(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1, "qorva_node");
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty())
    args.push_back(std::move(current));

  const auto outcome = qorva::interface::cli::QORVACli::parse(args);
  if (const auto* cli = std::get_if<qorva::interface::cli::QORVACli>(&outcome)) {
    check_texts(cli->command);
    return 0;
  }
  const auto& exit = std::get<ParseExit>(outcome);
  check(exit.text.ends_with('\n'));
  if (exit.status == 0) {
    check(exit.stream == ParseExit::Stream::out);
    return 0;
  }
  check(exit.status == 2);
  check(exit.stream == ParseExit::Stream::err);
  if (args.size() == 1)
    check(exit.text.starts_with("Valdreth\n"));
  else
    check_usage_error(exit.text, std::ranges::none_of(args, [](const std::string& arg) {
                        return arg.find('\n') != arg.npos;
                      }));
  return 0;
}
