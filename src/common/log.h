// Logging. Each module logs under its module path as the target; the filter
// comes from SPDLOG_LEVEL and admits only errors unless it says otherwise, so
// a default run prints no log line. Log lines go to standard output.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva::log {

enum class Target { core, transport, discovery, naming, dns_proof };
enum class Level { trace, debug, info, warn, error, critical, off };

// "qorva::core", "qorva::netstack::transport", ...
std::string_view target_name(Target target);

// A parsed SPDLOG_LEVEL value: comma-separated directives, each a bare level
// or `name=level`, where a name also covers the modules below it
// (`qorva::registry` covers `qorva::registry::naming`).
struct Filter {
  std::optional<Level> default_level;
  std::vector<std::pair<std::string, Level>> directives;
  // Directives that could not be parsed, as typed; they are skipped.
  std::vector<std::string> invalid;

  static Filter parse(std::string_view spec);

  // The level that applies to `target`: the longest matching name, else the
  // bare level, else error.
  Level level_for(std::string_view target) const;
};

// Installs the loggers from SPDLOG_LEVEL and NO_COLOR. Reports each invalid
// directive on standard error. Call once, before anything logs.
void install();

// For tests: while an observer is set, every event of every target and level
// goes to it, and to no logger. Set and clear it while nothing else logs.
using Observer = std::function<void(Target, Level, std::string_view message)>;
void set_observer(Observer observer);

bool enabled(Target target, Level level);
void write(Target target, Level level, std::string_view message);

template <typename... Args>
void debug(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::debug))
    write(target, Level::debug, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void info(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::info))
    write(target, Level::info, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::warn))
    write(target, Level::warn, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qorva::log
