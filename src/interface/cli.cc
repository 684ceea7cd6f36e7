// The grammar is a table of subcommands and their options; `parse` walks the
// arguments against it and renders help and usage errors in the layout users
// know from modern command-line tools ("Usage:", "Commands:", "Options:").
#include "interface/cli.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "common/utf8.h"

namespace qorva::interface::cli {
namespace {

enum class Kind { text, u8, flag };

struct Arg {
  std::string_view id;
  char short_name;  // '\0' when the option has no short form
  std::string_view long_name;
  std::string_view value_name;
  Kind kind;
  std::optional<std::string_view> default_value;
  bool required;
  std::string_view help;
};

struct Subcommand {
  std::string_view name;
  std::string_view about;
  std::span<const Arg> args;
};

constexpr std::string_view kProgramName = "qorva";
constexpr std::string_view kAbout = "Valdreth";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

constexpr Arg kStartArgs[] = {
    {"listen", 'l', "listen", "LISTEN", Kind::text, "0.0.0.0:8080", false, ""},
};
constexpr Arg kResolveArgs[] = {
    {"name", 'n', "name", "NAME", Kind::text, std::nullopt, true, ""},
};
constexpr Arg kRegisterArgs[] = {
    {"name", 'n', "name", "NAME", Kind::text, std::nullopt, true, ""},
    {"suffix", 's', "suffix", "SUFFIX", Kind::text, "qorva", false, ""},
    {"pow_difficulty", '\0', "pow-difficulty", "POW_DIFFICULTY", Kind::u8, "4", false,
     "PoW difficulty (number of leading zeros, default 4 = ~5 seconds)"},
    {"no_pow", '\0', "no-pow", "", Kind::flag, std::nullopt, false,
     "Skip PoW (not recommended, allows spam)"},
    {"skip_dns_verify", '\0', "skip-dns-verify", "", Kind::flag, std::nullopt, false,
     "Skip DNS verification (testing only - allows domain squatting)"},
};
constexpr Arg kSendArgs[] = {
    {"node_id", 'n', "node-id", "NODE_ID", Kind::text, std::nullopt, true, ""},
    {"message", 'm', "message", "MESSAGE", Kind::text, std::nullopt, true, ""},
};

// Declaration order is help order.
constexpr Subcommand kSubcommands[] = {
    {"start", "Start a QORVA node", kStartArgs},
    {"status", "Show node status", {}},
    {"peers", "List known peers", {}},
    {"resolve", "Resolve a name", kResolveArgs},
    {"register", "Register a name", kRegisterArgs},
    {"send", "Send a message to a node", kSendArgs},
};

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
  if (arg.kind == Kind::flag)
    return fmt::format("--{}", arg.long_name);
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  std::variant<QORVACli, ParseExit> parse(std::span<const std::string> args) {
    if (args.empty())
      return ParseExit{ParseExit::Stream::err, top_help(), 2};
    const std::string& first = args.front();
    if (first == "-h" || first == "--help")
      return help(top_help());
    if (!utf8::is_valid(first))
      return error("invalid UTF-8 was detected", top_usage());
    if (first == "help")
      return help_subcommand(args.subspan(1));
    if (first.starts_with("-") && first != "-") {
      return error(fmt::format("unexpected argument '{}' found", first), top_usage(),
                   tip("argument", first, std::vector<std::string_view>{"--help"}));
    }
    if (const Subcommand* sub = find_subcommand(first))
      return parse_subcommand(*sub, args.subspan(1));

    std::vector<std::string_view> names;
    for (const auto& sub : kSubcommands)
      names.push_back(sub.name);
    names.push_back("help");
    return error(fmt::format("unrecognized subcommand '{}'", first), top_usage(),
                 tip("subcommand", first, names));
  }

 private:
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
      return help(top_help());
    if (const Subcommand* sub = find_subcommand(name))
      return help(subcommand_help(*sub));
    std::vector<std::string_view> names;
    for (const auto& sub : kSubcommands)
      names.push_back(sub.name);
    return error(fmt::format("unrecognized subcommand '{}'", utf8::decode_lossy(name)),
                 fmt::format("{} help [COMMAND]...", program_), tip("subcommand", name, names));
  }

  std::variant<QORVACli, ParseExit> parse_subcommand(const Subcommand& sub,
                                                     std::span<const std::string> args) {
    std::vector<std::optional<std::string>> values(sub.args.size());
    std::vector<bool> seen(sub.args.size(), false);
    const std::string usage = subcommand_usage(sub);

    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "-h" || arg == "--help")
        return help(subcommand_help(sub));
      if (!utf8::is_valid(arg) && !arg.starts_with("-")) {
        return error(fmt::format("unexpected argument '{}' found", utf8::decode_lossy(arg)), usage);
      }
      if (arg == "--") {
        if (i + 1 < args.size())
          return error(
              fmt::format("unexpected argument '{}' found", utf8::decode_lossy(args[i + 1])),
              usage);
        continue;
      }

      const Arg* spec = nullptr;
      std::optional<std::string> attached;  // a value joined to the option
      if (arg.starts_with("--")) {
        const auto equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? arg.npos : equals - 2);
        for (const auto& candidate : sub.args)
          if (candidate.long_name == name)
            spec = &candidate;
        if (spec == nullptr) {
          const std::string typed = utf8::decode_lossy(arg.substr(0, equals));
          std::vector<std::string> longs;
          for (const auto& candidate : sub.args)
            longs.push_back(fmt::format("--{}", candidate.long_name));
          longs.emplace_back("--help");
          std::vector<std::string_view> views(longs.begin(), longs.end());
          return error(fmt::format("unexpected argument '{}' found", typed), usage,
                       tip("argument", typed, views));
        }
        if (equals != std::string::npos)
          attached = arg.substr(equals + 1);
      } else if (arg.size() >= 2 && arg[0] == '-') {
        for (const auto& candidate : sub.args)
          if (candidate.short_name == arg[1])
            spec = &candidate;
        if (spec == nullptr) {
          return error(
              fmt::format("unexpected argument '{}' found", utf8::decode_lossy(arg.substr(0, 2))),
              usage);
        }
        if (arg.size() > 2)
          attached = arg.substr(arg[2] == '=' ? 3 : 2);
      } else {
        return error(fmt::format("unexpected argument '{}' found", arg), usage);
      }

      const std::size_t index = static_cast<std::size_t>(spec - sub.args.data());
      if (seen[index]) {
        return error(
            fmt::format("the argument '{}' cannot be used multiple times", option_display(*spec)),
            usage);
      }
      seen[index] = true;

      if (spec->kind == Kind::flag) {
        if (attached) {
          return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   utf8::decode_lossy(*attached), option_display(*spec)),
                       usage);
        }
        values[index] = "true";
        continue;
      }

      std::optional<std::string> value = attached;
      if (!value && i + 1 < args.size() && takes_as_value(args[i + 1]))
        value = args[++i];
      if (!value || value->empty()) {
        return error(fmt::format("a value is required for '{}' but none was supplied",
                                 option_display(*spec)),
                     usage);
      }
      if (auto reason = convert_error(*spec, *value)) {
        return error(fmt::format("invalid value '{}' for '{}': {}", utf8::decode_lossy(*value),
                                 option_display(*spec), *reason),
                     usage);
      }
      values[index] = std::move(value);
    }

    std::string missing;
    for (std::size_t i = 0; i < sub.args.size(); ++i)
      if (sub.args[i].required && !values[i])
        missing.append("\n  ").append(option_display(sub.args[i]));
    if (!missing.empty())
      return error("the following required arguments were not provided:" + missing, usage);

    for (std::size_t i = 0; i < sub.args.size(); ++i) {
      if (values[i])
        continue;
      if (sub.args[i].kind == Kind::flag)
        values[i] = "false";
      else
        values[i] = std::string(*sub.args[i].default_value);
    }
    return QORVACli{build(sub, values)};
  }

  // An option's value is the next argument unless that looks like an option
  // itself; negative numbers are taken as values so that their range error is
  // the one reported.
  static bool takes_as_value(std::string_view next) {
    if (!next.starts_with("-") || next == "-")
      return true;
    return next.size() > 1 && next[1] >= '0' && next[1] <= '9';
  }

  static std::optional<std::string> convert_error(const Arg& spec, const std::string& value) {
    if (!utf8::is_valid(value))
      return "invalid UTF-8";
    if (spec.kind != Kind::u8)
      return std::nullopt;
    const bool negative = value.starts_with("-");
    const std::string_view digits = std::string_view(value).substr(negative ? 1 : 0);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::string("invalid digit found in string");
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (negative || ec != std::errc{} || end != digits.data() + digits.size() || number > 255)
      return fmt::format("{} is not in 0..=255", value);
    return std::nullopt;
  }

  static Commands build(const Subcommand& sub, const std::vector<std::optional<std::string>>& v) {
    const auto value = [&](std::string_view id) -> const std::string& {
      for (std::size_t i = 0; i < sub.args.size(); ++i)
        if (sub.args[i].id == id)
          return *v[i];
      std::abort();  // the grammar and this conversion disagree
    };
    if (sub.name == "start")
      return Start{value("listen")};
    if (sub.name == "status")
      return Status{};
    if (sub.name == "peers")
      return Peers{};
    if (sub.name == "resolve")
      return Resolve{value("name")};
    if (sub.name == "register") {
      return Register{value("name"), value("suffix"),
                      static_cast<std::uint8_t>(std::stoul(value("pow_difficulty"))),
                      value("no_pow") == "true", value("skip_dns_verify") == "true"};
    }
    return Send{value("node_id"), value("message")};
  }

  std::string top_usage() const { return fmt::format("{} <COMMAND>", program_); }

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
