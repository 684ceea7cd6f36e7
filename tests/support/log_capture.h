// Captures the program's log events in a unit test. While a LogCapture lives,
// logging is installed at INFO without colour and standard output goes to a
// temporary file; events() parses the lines written so far. The destructor
// restores standard output and the default (errors only) logging.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

namespace qorva::testing {

struct LogEvent {
  std::string level;  // "INFO", "WARN", ...
  std::string target;
  std::string message;
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The events logged since construction (or the last clear), in order. Lines
  // that are not log lines are returned with an empty level and target and
  // the whole line as message.
  std::vector<LogEvent> events();

  // Forgets the events captured so far.
  void clear();

 private:
  std::FILE* file_ = nullptr;
  int saved_stdout_ = -1;
  off_t read_from_ = 0;
};

std::ostream& operator<<(std::ostream& out, const LogEvent& event);

// Parses one log line: "<time> <LEVEL> <target>: <message>".
LogEvent parse_log_line(const std::string& line);

}  // namespace qorva::testing
