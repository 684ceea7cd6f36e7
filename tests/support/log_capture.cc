/*
 * Installs a logging observer that drops events by level and optional target and appends the rest
 * to events_ under the mutex; the accessors copy, count or clear that list under the same mutex,
 * and the destructor removes the observer. Events are formatted as "LEVEL target: message", and
 * printed log lines are split back into those three fields.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <ostream>

namespace qorva::testing {
namespace {

// Gives the upper-case word a log line shows; off, and any value the switch does not list, falls
// through to "OFF".
std::string level_name(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return "TRACE";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::info:
      return "INFO";
    case log::Level::warn:
      return "WARN";
    case log::Level::error:
      return "ERROR";
    case log::Level::critical:
      return "CRITICAL";
    case log::Level::off:
      break;
  }
  return "OFF";
}

}  // namespace

LogCapture::LogCapture(log::Level lowest, std::optional<log::Target> only) {
  log::set_observer(
      [this, lowest, only](log::Target target, log::Level level, std::string_view message) {
        if (level < lowest || (only && target != *only))
          return;
        const std::lock_guard lock(mutex_);
        events_.push_back(
            {level_name(level), std::string(log::target_name(target)), std::string(message)});
      });
}

LogCapture::~LogCapture() {
  // Setting an empty function ends observing. The lambda captures this, so it must be removed
  // here, before events_ and mutex_ are destroyed.
  log::set_observer({});
}

std::vector<LogEvent> LogCapture::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::size_t LogCapture::count_starting(std::string_view prefix) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      events_, [prefix](const LogEvent& e) { return e.message.starts_with(prefix); }));
}

void LogCapture::clear() {
  const std::lock_guard lock(mutex_);
  events_.clear();
}

std::ostream& operator<<(std::ostream& out, const LogEvent& event) {
  return out << to_string(event);
}

std::string to_string(const LogEvent& event) {
  return event.level + ' ' + event.target + ": " + event.message;
}

LogEvent parse_log_line(const std::string& line) {
  // The time has no spaces; the level is padded on the left.
  const auto time_end = line.find(' ');
  // A search that starts at npos gives npos again, so one check below covers every step. For
  // example, "12:00:01  WARN dns: timed out" gives time_end 8, level_start 10, level_end 14 and
  // target_end 18, so the fields are "WARN", "dns" and "timed out". The colons in the time are not
  // found because the ": " search starts after the level.
  const auto level_start = line.find_first_not_of(' ', time_end);
  const auto level_end = line.find(' ', level_start);
  const auto target_end = line.find(": ", level_end);
  if (time_end == std::string::npos || level_start == std::string::npos ||
      level_end == std::string::npos || target_end == std::string::npos)
    return {"", "", line};
  return {line.substr(level_start, level_end - level_start),
          line.substr(level_end + 1, target_end - level_end - 1), line.substr(target_end + 2)};
}

}  // namespace qorva::testing
