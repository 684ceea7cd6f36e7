/*
 * Turns the SPDLOG_LEVEL text into one spdlog logger for each fixed target, and all of these
 * loggers share one colored standard-output sink. Each event goes either to a test observer or to
 * its target's logger. Filter::parse splits the spec into bare levels, name=level directives and
 * rejects. level_for then fixes each target's level once, inside install, so changing the variable
 * later has no effect. Logger slots start empty, so without an observer every event before install
 * is dropped.
 */
#include "common/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "common/console.h"

namespace qorva::log {
namespace {

// Indexed by the Target enumerator's value, so this order must match the declaration of Target:
// core, transport, discovery, naming, dns_proof.
constexpr std::array<std::string_view, 5> kTargetNames = {
    "qorva::core", "qorva::netstack::transport", "qorva::netstack::discovery",
    "qorva::registry::naming", "qorva::registry::dns_proof"};

// Null until install fills it. enabled and write treat a null slot as "log nothing".
std::array<std::shared_ptr<spdlog::logger>, kTargetNames.size()> g_loggers;
// When set, it receives every event instead of the loggers.
Observer g_observer;

// The text is lowered byte by byte first, so "WARN" and "Warning" both give warn. Unknown words
// give nullopt, which parse records as an invalid directive.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace")
    return Level::trace;
  if (lower == "debug")
    return Level::debug;
  if (lower == "info")
    return Level::info;
  if (lower == "warn" || lower == "warning")
    return Level::warn;
  if (lower == "error" || lower == "err")
    return Level::error;
  if (lower == "critical")
    return Level::critical;
  if (lower == "off")
    return Level::off;
  return std::nullopt;
}

// An empty name fails, so "=debug" is rejected. '=' is not allowed, so a name that still holds one
// after the split fails too.
bool is_valid_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// `name` covers `target` when it is the target or one of its parent modules.
bool covers(std::string_view name, std::string_view target) {
  if (!target.starts_with(name))
    return false;
  // Example: name "qorva::registry" against "qorva::registry::naming" leaves "::naming", which
  // covers. Name "qorva::reg" leaves "istry::naming", which does not.
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::critical:
      return spdlog::level::critical;
    case Level::off:
      return spdlog::level::off;
  }
  // Reached only for a value outside the enumerators, and it turns logging off.
  return spdlog::level::off;
}

// Upper-case level names ("INFO", "WARN"), padded to a common width.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> kNames = {
        "TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRITICAL", "OFF"};
    // spdlog numbers its levels trace through off as 0 to 6, in the same order as this table.
    const auto name = kNames[static_cast<std::size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag keeps no state, so a clone is simply a new instance.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

}  // namespace

// The value indexes kTargetNames directly, so it must be one of the five declared enumerators.
std::string_view target_name(Target target) {
  return kTargetNames[static_cast<std::size_t>(target)];
}

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  // Each pass peels off one directive. When no comma is left, the rest is the last directive and
  // spec becomes empty, which ends the loop.
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view directive = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    // Empty pieces from ",," or a trailing comma are dropped without being reported: ",,warn,"
    // gives only a default of warn.
    if (directive.empty())
      continue;

    // The last '=' splits the name from the level, so in "a=b=info" the name is "a=b", which the
    // name check then rejects.
    const auto equals = directive.rfind('=');
    if (equals == std::string_view::npos) {
      // A later bare level replaces an earlier one.
      if (auto level = parse_level(directive)) {
        filter.default_level = level;
        continue;
      }
    } else {
      const auto name = directive.substr(0, equals);
      // Both halves must pass: "qorva::core=loud" fails on the level, and "=debug" fails on its
      // empty name. Duplicate names are kept in order.
      if (auto level = parse_level(directive.substr(equals + 1)); level && is_valid_name(name)) {
        filter.directives.emplace_back(std::string(name), *level);
        continue;
      }
    }
    // Stored exactly as typed so that install can echo it back.
    filter.invalid.emplace_back(directive);
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  // Example: for "qorva=warn,qorva::registry::naming=trace" and target qorva::registry::naming,
  // both names cover it. The 23-character name beats the 5-character one, so the result is trace.
  for (const auto& directive : directives) {
    // Later directives win over earlier ones of the same length.
    if (covers(directive.first, target) &&
        (best == nullptr || directive.first.size() >= best->first.size()))
      best = &directive;
  }
  if (best != nullptr)
    return best->second;
  // With no covering directive and no bare level, only error and critical lines pass.
  return default_level.value_or(Level::error);
}

void install() {
  // An unset variable parses as an empty spec, which gives every target error.
  const char* spec = std::getenv("SPDLOG_LEVEL");
  const Filter filter = Filter::parse(spec != nullptr ? spec : "");
  // These warnings go through console::err rather than the loggers, so the filter being built does
  // not apply to them.
  for (const auto& bad : filter.invalid)
    console::err(fmt::format("warning: ignoring invalid SPDLOG_LEVEL directive '{}'", bad));

  // The _mt sink locks a mutex around each write, so lines from different targets do not
  // interleave.
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  // Any non-empty NO_COLOR turns color off. Otherwise color is forced on, even when output is not
  // a terminal.
  sink->set_color_mode(no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never
                                                                : spdlog::color_mode::always);
  // UTC time, which the literal 'Z' at the end of the timestamp pattern relies on.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // %* calls LevelFlag, %^ and %$ mark the colored span, %n is the target name and %f gives
  // microseconds.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));

  for (std::size_t i = 0; i < kTargetNames.size(); ++i) {
    auto logger = std::make_shared<spdlog::logger>(std::string(kTargetNames[i]), sink);
    logger->set_level(to_spdlog(filter.level_for(kTargetNames[i])));
    // Flushing from trace upward means every line that passes the filter is flushed at once.
    logger->flush_on(spdlog::level::trace);
    g_loggers[i] = std::move(logger);
  }
}

void set_observer(Observer observer) {
  g_observer = std::move(observer);
}

// With an observer set, this is true for every target and level, so tests see events the filter
// would drop.
bool enabled(Target target, Level level) {
  if (g_observer)
    return true;
  const auto& logger = g_loggers[static_cast<std::size_t>(target)];
  return logger != nullptr && logger->should_log(to_spdlog(level));
}

void write(Target target, Level level, std::string_view message) {
  if (g_observer) {
    g_observer(target, level, message);
    return;
  }
  const auto& logger = g_loggers[static_cast<std::size_t>(target)];
  // Before install the slot is null and the event is discarded.
  if (logger != nullptr)
    logger->log(to_spdlog(level), message);
}

}  // namespace qorva::log
