// Captures the program's log events in a test, through the logging observer:
// while a LogCapture lives, every event at or above its level (of one target,
// if it names one) is recorded instead of printed. Nothing in the environment
// or on standard output changes. Also parses log lines that the built program
// prints, for end-to-end tests.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace qorva::testing {

struct LogEvent {
  std::string level;  // "INFO", "WARN", ... as the log line shows it
  std::string target;
  std::string message;
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
  friend auto operator<=>(const LogEvent&, const LogEvent&) = default;
};

class LogCapture {
 public:
  // Events below `lowest` and, when `only` is given, of other targets are
  // dropped. Only one capture may live at a time.
  explicit LogCapture(log::Level lowest = log::Level::info,
                      std::optional<log::Target> only = std::nullopt);
  ~LogCapture();  // stops observing: the loggers print again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The events since construction (or the last clear), in order. Events may
  // come from any thread.
  std::vector<LogEvent> events() const;
  // The number of those whose message starts with `prefix`.
  std::size_t count_starting(std::string_view prefix) const;
  // Forgets the events captured so far.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

// "LEVEL target: message".
std::ostream& operator<<(std::ostream& out, const LogEvent& event);
std::string to_string(const LogEvent& event);

// Parses one log line: "<time> <LEVEL> <target>: <message>". Lines that are
// not log lines come back with an empty level and target and the whole line
// as message.
LogEvent parse_log_line(const std::string& line);

}  // namespace qorva::testing
