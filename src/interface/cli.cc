// The grammar is a table of subcommands and their options; `parse` walks the
// arguments against it and renders help and usage errors in the layout users
// know from modern command-line tools ("Usage:", "Commands:", "Options:").
// Each row carries what it builds: a subcommand row makes its `Commands`
// variant, and an option row converts its value and stores it in its field,
// so a value is typed from the moment it is read.
#include "interface/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "common/utf8.h"

namespace qorva::interface::cli {
namespace {

// Why a value was refused: the reason after "invalid value '{}' for '{}': ".
using Refusal = std::optional<std::string>;

// Converts one value (valid UTF-8) and stores it in its field of `command`,
// which holds the option's subcommand variant; or says why it was refused.
using Store = Refusal (*)(Commands& command, std::string_view value);

struct Arg {
  char short_name;  // '\0' when the option has no short form
  std::string_view long_name;
  std::string_view value_name;  // empty for a flag, which takes no value
  std::optional<std::string_view> default_value;
  bool required;
  std::string_view help;
  Store store;

  bool is_flag() const { return value_name.empty(); }
};

struct Subcommand {
  std::string_view name;
  std::string_view about;
  std::span<const Arg> args;
  Commands (*make)();  // the variant, before any option is stored in it
};

template <typename Command>
Commands make() {
  return Command{};
}

// The variant that `field` belongs to, inside `command`.
template <typename Command, typename Value>
Command& holder(Commands& command, Value Command::*) {
  return std::get<Command>(command);
}

template <auto field>
Refusal store_text(Commands& command, std::string_view value) {
  holder(command, field).*field = std::string(value);
  return std::nullopt;
}

// A flag's store runs when the flag is given; absent, the field keeps false.
template <auto field>
Refusal store_flag(Commands& command, std::string_view) {
  holder(command, field).*field = true;
  return std::nullopt;
}

// A decimal integer in the range of the field's unsigned type.
template <auto field>
Refusal store_unsigned(Commands& command, std::string_view value) {
  auto& target = holder(command, field).*field;
  using Number = std::remove_reference_t<decltype(target)>;
  static_assert(std::is_unsigned_v<Number>);
  const bool negative = value.starts_with('-');
  const std::string_view digits = value.substr(negative ? 1 : 0);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return "invalid digit found in string";
  Number number = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (negative || parsed.ec != std::errc{}) {
    return fmt::format("{} is not in 0..={}", value,
                       static_cast<unsigned long long>(std::numeric_limits<Number>::max()));
  }
  target = number;
  return std::nullopt;
}

constexpr std::string_view kProgramName = "qorva";
constexpr std::string_view kAbout = "Valdreth";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

constexpr Arg kStartArgs[] = {
    {'l', "listen", "LISTEN", "0.0.0.0:8080", false, "", &store_text<&Start::listen>},
};
constexpr Arg kResolveArgs[] = {
    {'n', "name", "NAME", std::nullopt, true, "", &store_text<&Resolve::name>},
};
constexpr Arg kRegisterArgs[] = {
    {'n', "name", "NAME", std::nullopt, true, "", &store_text<&Register::name>},
    {'s', "suffix", "SUFFIX", "qorva", false, "", &store_text<&Register::suffix>},
    {'\0', "pow-difficulty", "POW_DIFFICULTY", "4", false,
     "PoW difficulty (number of leading zeros, default 4 = ~5 seconds)",
     &store_unsigned<&Register::pow_difficulty>},
    {'\0', "no-pow", "", std::nullopt, false, "Skip PoW (not recommended, allows spam)",
     &store_flag<&Register::no_pow>},
    {'\0', "skip-dns-verify", "", std::nullopt, false,
     "Skip DNS verification (testing only - allows domain squatting)",
     &store_flag<&Register::skip_dns_verify>},
};
constexpr Arg kSendArgs[] = {
    {'n', "node-id", "NODE_ID", std::nullopt, true, "", &store_text<&Send::node_id>},
    {'m', "message", "MESSAGE", std::nullopt, true, "", &store_text<&Send::message>},
};

// Declaration order is help order.
constexpr Subcommand kSubcommands[] = {
    {"start", "Start a QORVA node", kStartArgs, &make<Start>},
    {"status", "Show node status", {}, &make<Status>},
    {"peers", "List known peers", {}, &make<Peers>},
    {"resolve", "Resolve a name", kResolveArgs, &make<Resolve>},
    {"register", "Register a name", kRegisterArgs, &make<Register>},
    {"send", "Send a message to a node", kSendArgs, &make<Send>},
};

// Every name the top level takes as a subcommand, the generated "help" last.
constexpr auto kSubcommandNames = [] {
  std::array<std::string_view, std::size(kSubcommands) + 1> names{};
  for (std::size_t i = 0; i < std::size(kSubcommands); ++i)
    names[i] = kSubcommands[i].name;
  names.back() = "help";
  return names;
}();

// Jaro similarity, for "a similar ... exists" tips.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty())
    return 1.0;
  if (a.empty() || b.empty())
    return 0.0;
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0)
    return 0.0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i])
      continue;
    while (!b_matched[j])
      ++j;
    if (a[i] != b[j])
      ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::optional<std::string_view> most_similar(std::string_view typed,
                                             std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  double best_score = 0.7;
  for (auto candidate : candidates) {
    const double score = jaro(typed, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

std::string option_display(const Arg& arg) {
  if (arg.is_flag())
    return fmt::format("--{}", arg.long_name);
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

// The character that starts at `pos`, with all its bytes.
std::string_view character_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    ++end;
  return text.substr(pos, end - pos);
}

class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  std::variant<QORVACli, ParseExit> parse(std::span<const std::string> args) {
    if (args.empty())
      return ParseExit{ParseExit::Stream::err, top_help(), 2};
    if (!utf8::is_valid(args.front()))
      return error("invalid UTF-8 was detected", top_usage());

    Level top;
    const auto read = read_options(top, args);
    if (const auto* exit = std::get_if<ParseExit>(&read))
      return *exit;
    const std::size_t at = std::get<std::size_t>(read);
    if (at == args.size()) {
      return error(fmt::format("'{}' requires a subcommand but one was not provided\n"
                               "  [subcommands: {}]",
                               program_, fmt::join(kSubcommandNames, ", ")),
                   top_usage());
    }
    const std::string& name = args[at];
    if (name == "help")
      return help_subcommand(args.subspan(at + 1));
    if (const Subcommand* sub = find_subcommand(name))
      return parse_subcommand(*sub, args.subspan(at + 1));
    return error(fmt::format("unrecognized subcommand '{}'", utf8::decode_lossy(name)), top_usage(),
                 tip("subcommand", name, kSubcommandNames));
  }

 private:
  // One command level while its options are read: the top level, whose only
  // option is help, or a subcommand, whose values are stored in `command`.
  struct Level {
    const Subcommand* sub = nullptr;
    Commands command;
    std::vector<bool> given;  // per option row

    std::span<const Arg> args() const { return sub ? sub->args : std::span<const Arg>{}; }
  };

  static const Subcommand* find_subcommand(std::string_view name) {
    for (const auto& sub : kSubcommands)
      if (sub.name == name)
        return &sub;
    return nullptr;
  }

  static std::optional<std::string> tip(std::string_view kind, std::string_view typed,
                                        std::span<const std::string_view> candidates) {
    if (auto similar = most_similar(typed, candidates))
      return fmt::format("a similar {} exists: '{}'", kind, *similar);
    return std::nullopt;
  }

  std::variant<QORVACli, ParseExit> help_subcommand(std::span<const std::string> args) {
    if (args.empty())
      return help(top_help());
    const std::string& name = args.front();
    if (name == "help")
      return help(help_help());
    if (const Subcommand* sub = find_subcommand(name))
      return help(subcommand_help(*sub));
    return error(fmt::format("unrecognized subcommand '{}'", utf8::decode_lossy(name)),
                 help_usage(), tip("subcommand", name, kSubcommandNames));
  }

  std::variant<QORVACli, ParseExit> parse_subcommand(const Subcommand& sub,
                                                     std::span<const std::string> args) {
    Level level{&sub, sub.make(), std::vector<bool>(sub.args.size(), false)};
    const auto read = read_options(level, args);
    if (const auto* exit = std::get_if<ParseExit>(&read))
      return *exit;
    if (const std::size_t at = std::get<std::size_t>(read); at < args.size())
      return unexpected_argument(level, args[at]);

    std::string missing;
    for (std::size_t i = 0; i < sub.args.size(); ++i)
      if (sub.args[i].required && !level.given[i])
        missing.append("\n  ").append(option_display(sub.args[i]));
    if (!missing.empty())
      return error("the following required arguments were not provided:" + missing, usage(level));

    for (std::size_t i = 0; i < sub.args.size(); ++i) {
      if (level.given[i] || !sub.args[i].default_value)
        continue;
      if (auto exit = store(level, sub.args[i], *sub.args[i].default_value))
        return *exit;
    }
    return QORVACli{std::move(level.command)};
  }

  // Reads options into `level` up to the first word that is not one and
  // gives that word's index (args.size() when every word was read), or help
  // or a usage error. "--" ends the options, and no level takes a word after
  // it.
  std::variant<std::size_t, ParseExit> read_options(Level& level,
                                                    std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view word = args[i];
      if (word == "--") {
        if (i + 1 < args.size())
          return unexpected_argument(level, args[i + 1]);
        return args.size();
      }

      if (word.starts_with("--")) {
        const std::size_t equals = word.find('=');
        const std::string_view typed = word.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != word.npos)
          attached = word.substr(equals + 1);
        if (typed == "--help")
          return attached ? unexpected_value(level, *attached, typed) : help_of(level);
        const Arg* row = nullptr;
        for (const auto& candidate : level.args())
          if (typed.substr(2) == candidate.long_name)
            row = &candidate;
        if (row == nullptr)
          return unknown_long_option(level, typed);
        if (auto exit = take(level, *row, attached, args, i))
          return *exit;
        continue;
      }

      if (word.size() < 2 || !word.starts_with('-'))
        return i;

      // A cluster of short options, read as the options one by one. The first
      // that takes a value takes the rest of the word (after an optional
      // "="), or the next word when nothing is left.
      for (std::size_t pos = 1; pos < word.size();) {
        const std::string_view letter = character_at(word, pos);
        pos += letter.size();
        const std::string_view rest = word.substr(pos);
        if (letter == "h") {
          if (rest.starts_with('='))
            return unexpected_value(level, rest.substr(1), "-h");
          return help_of(level);
        }
        const Arg* row = nullptr;
        for (const auto& candidate : level.args())
          if (letter.size() == 1 && candidate.short_name == letter.front())
            row = &candidate;
        if (row == nullptr) {
          return error(fmt::format("unexpected argument '-{}' found", utf8::decode_lossy(letter)),
                       usage(level));
        }
        std::optional<std::string_view> attached;
        if (rest.starts_with('='))
          attached = rest.substr(1);
        else if (!row->is_flag() && !rest.empty())
          attached = rest;
        if (auto exit = take(level, *row, attached, args, i))
          return *exit;
        if (!row->is_flag())
          break;
      }
    }
    return args.size();
  }

  // Records `row` as given with its value: the attached one, else the next
  // word (advancing `i` past it) unless that is an option itself.
  std::optional<ParseExit> take(Level& level, const Arg& row,
                                std::optional<std::string_view> attached,
                                std::span<const std::string> args, std::size_t& i) {
    const std::size_t index = static_cast<std::size_t>(&row - level.args().data());
    if (level.given[index]) {
      return error(
          fmt::format("the argument '{}' cannot be used multiple times", option_display(row)),
          usage(level));
    }
    level.given[index] = true;

    if (row.is_flag()) {
      if (attached)
        return unexpected_value(level, *attached, option_display(row));
      return store(level, row, "");
    }
    std::optional<std::string_view> value = attached;
    if (!value && i + 1 < args.size() && takes_as_value(args[i + 1]))
      value = args[++i];
    if (!value) {
      return error(
          fmt::format("a value is required for '{}' but none was supplied", option_display(row)),
          usage(level));
    }
    return store(level, row, *value);
  }

  // An option's value is the next argument unless that looks like an option
  // itself; negative numbers are taken as values so that their range error is
  // the one reported.
  static bool takes_as_value(std::string_view next) {
    if (!next.starts_with("-") || next == "-")
      return true;
    return next.size() > 1 && next[1] >= '0' && next[1] <= '9';
  }

  // Converts `value` into the row's field; typed values and declared
  // defaults go the same way.
  std::optional<ParseExit> store(Level& level, const Arg& row, std::string_view value) const {
    Refusal refusal;
    if (!utf8::is_valid(value))
      refusal = "invalid UTF-8";
    else
      refusal = row.store(level.command, value);
    if (!refusal)
      return std::nullopt;
    return error(fmt::format("invalid value '{}' for '{}': {}", utf8::decode_lossy(value),
                             option_display(row), *refusal),
                 usage(level));
  }

  ParseExit unexpected_argument(const Level& level, std::string_view word) const {
    return error(fmt::format("unexpected argument '{}' found", utf8::decode_lossy(word)),
                 usage(level));
  }

  ParseExit unexpected_value(const Level& level, std::string_view value,
                             std::string_view option) const {
    return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                             utf8::decode_lossy(value), option),
                 usage(level));
  }

  // A long option this level does not declare, with a tip when it is close
  // to one that it does. A bare "--=..." names no option and gets no tip.
  ParseExit unknown_long_option(const Level& level, std::string_view typed) const {
    const std::string shown = utf8::decode_lossy(typed);
    std::optional<std::string> similar;
    if (typed != "--") {
      std::vector<std::string> longs;
      for (const auto& row : level.args())
        longs.push_back(fmt::format("--{}", row.long_name));
      longs.emplace_back("--help");
      const std::vector<std::string_view> views(longs.begin(), longs.end());
      similar = tip("argument", shown, views);
    }
    return error(fmt::format("unexpected argument '{}' found", shown), usage(level), similar);
  }

  std::string usage(const Level& level) const {
    return level.sub ? subcommand_usage(*level.sub) : top_usage();
  }

  ParseExit help_of(const Level& level) const {
    return help(level.sub ? subcommand_help(*level.sub) : top_help());
  }

  std::string top_usage() const { return fmt::format("{} <COMMAND>", program_); }

  std::string help_usage() const { return fmt::format("{} help [COMMAND]...", program_); }

  std::string subcommand_usage(const Subcommand& sub) const {
    std::string usage = fmt::format("{} {}", program_, sub.name);
    if (std::ranges::any_of(sub.args, [](const Arg& a) { return !a.required; }))
      usage += " [OPTIONS]";
    for (const auto& arg : sub.args)
      if (arg.required)
        usage.append(" ").append(option_display(arg));
    return usage;
  }

  static std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows)
      width = std::max(width, row.first.size());
    std::string text;
    for (const auto& [left, right] : rows) {
      text.append("  ").append(left);
      if (!right.empty())
        text += std::string(width - left.size() + 2, ' ') + right;
      text += "\n";
    }
    return text;
  }

  std::string top_help() const {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& sub : kSubcommands)
      commands.emplace_back(sub.name, sub.about);
    commands.emplace_back("help", kHelpAbout);
    return fmt::format("{}\n\nUsage: {}\n\nCommands:\n{}\nOptions:\n{}", kAbout, top_usage(),
                       two_columns(commands), two_columns({{"-h, --help", "Print help"}}));
  }

  std::string help_help() const {
    return fmt::format("{}\n\nUsage: {}\n\nArguments:\n{}", kHelpAbout, help_usage(),
                       two_columns({{"[COMMAND]...", "Print help for the subcommand(s)"}}));
  }

  std::string subcommand_help(const Subcommand& sub) const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& arg : sub.args) {
      std::string left = arg.short_name != '\0' ? fmt::format("-{}, ", arg.short_name) : "    ";
      left += option_display(arg);
      std::string right(arg.help);
      if (arg.default_value) {
        if (!right.empty())
          right += " ";
        right += fmt::format("[default: {}]", *arg.default_value);
      }
      rows.emplace_back(std::move(left), std::move(right));
    }
    rows.emplace_back("-h, --help", "Print help");
    return fmt::format("{}\n\nUsage: {}\n\nOptions:\n{}", sub.about, subcommand_usage(sub),
                       two_columns(rows));
  }

  static ParseExit help(std::string text) {
    return ParseExit{ParseExit::Stream::out, std::move(text), 0};
  }

  static ParseExit error(std::string_view problem, std::string_view usage,
                         std::optional<std::string> tip = std::nullopt) {
    std::string text = fmt::format("error: {}\n", problem);
    if (tip)
      text += fmt::format("\n  tip: {}\n", *tip);
    text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
    return ParseExit{ParseExit::Stream::err, std::move(text), 2};
  }

  std::string program_;
};

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty())
    return std::string(kProgramName);
  std::string_view invoked = args.front();
  while (invoked.ends_with('/'))
    invoked.remove_suffix(1);
  const auto slash = invoked.rfind('/');
  const std::string_view component = slash == invoked.npos ? invoked : invoked.substr(slash + 1);
  if (component.empty() || !utf8::is_valid(component))
    return std::string(kProgramName);
  return std::string(component);
}

}  // namespace

std::variant<QORVACli, ParseExit> QORVACli::parse(const std::vector<std::string>& args) {
  Parser parser(program_name(args));
  return parser.parse(args.empty() ? std::span<const std::string>{}
                                   : std::span<const std::string>(args).subspan(1));
}

QORVACli QORVACli::parse_args(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse(args);
  if (auto* cli = std::get_if<QORVACli>(&outcome))
    return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  std::FILE* stream = exit.stream == ParseExit::Stream::out ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace qorva::interface::cli
