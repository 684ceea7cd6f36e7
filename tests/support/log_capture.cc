#include "support/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "common/log.h"

namespace qorva::testing {

LogCapture::LogCapture() {
  std::fflush(stdout);
  file_ = std::tmpfile();
  saved_stdout_ = dup(STDOUT_FILENO);
  if (file_ == nullptr || saved_stdout_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0)
    throw std::runtime_error("cannot redirect standard output");
  setenv("SPDLOG_LEVEL", "info", 1);
  setenv("NO_COLOR", "1", 1);
  log::install();
}

LogCapture::~LogCapture() {
  std::fflush(stdout);
  dup2(saved_stdout_, STDOUT_FILENO);
  close(saved_stdout_);
  std::fclose(file_);
  unsetenv("SPDLOG_LEVEL");
  unsetenv("NO_COLOR");
  log::install();
}

std::vector<LogEvent> LogCapture::events() {
  std::fflush(stdout);
  // The file shares its offset with standard output, so it is read with
  // pread, which leaves that offset where the writes expect it.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = pread(fileno(file_), buffer, sizeof buffer,
                             read_from_ + static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));

  std::vector<LogEvent> events;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    events.push_back(parse_log_line(text.substr(start, end - start)));
  return events;
}

void LogCapture::clear() {
  std::fflush(stdout);
  read_from_ = lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

LogEvent parse_log_line(const std::string& line) {
  // The time has no spaces; the level is padded on the left.
  const auto time_end = line.find(' ');
  const auto level_start = line.find_first_not_of(' ', time_end);
  const auto level_end = line.find(' ', level_start);
  const auto target_end = line.find(": ", level_end);
  if (time_end == std::string::npos || level_start == std::string::npos ||
      level_end == std::string::npos || target_end == std::string::npos)
    return {"", "", line};
  return {line.substr(level_start, level_end - level_start),
          line.substr(level_end + 1, target_end - level_end - 1), line.substr(target_end + 2)};
}

std::ostream& operator<<(std::ostream& out, const LogEvent& event) {
  return out << event.level << ' ' << event.target << ": " << event.message;
}

}  // namespace qorva::testing
