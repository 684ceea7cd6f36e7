// Runs a real program for end-to-end tests: its arguments, environment and
// standard input in, its streams and exit status out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorva::testing {

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program to run
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment. SPDLOG_LEVEL and NO_COLOR are removed unless given here.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;          // written to standard input, then closed
  bool close_input = true;    // false: standard input stays open (no EOF)
  std::filesystem::path cwd;  // empty: this process's working directory
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  // The program's address-space limit in bytes (RLIMIT_AS); nullopt: this
  // process's own.
  std::optional<std::uint64_t> address_space_limit;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs to completion; kills the process with SIGKILL after the timeout.
ProcessResult run_process(const ProcessOptions& options);

// The built qorva_node with `args`, run in `data_dir` with its registry
// under it (XDG_DATA_HOME, unless `env` gives one), `env` set on top.
ProcessOptions qorva_in(const std::filesystem::path& data_dir, std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {});

// A process that runs beside the test, for long-running commands.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const ProcessOptions& options);
  ~BackgroundProcess();  // kills and reaps the process if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Reads output until standard output holds `text`; false on timeout or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

  void send_signal(int signal);

  // Writes `text` to standard input, which must have been kept open
  // (close_input = false); false when it cannot be written.
  bool write_input(const std::string& text);
  // Closes standard input: the program reads end of input.
  void close_input();

  // Waits for the exit and collects the rest of the output.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }
  pid_t pid() const { return pid_; }

 private:
  // Moves available output into result_; false when both streams are closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  ProcessResult result_;
  bool reaped_ = false;
};

}  // namespace qorva::testing
