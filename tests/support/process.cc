/*
 * Starts a program with fork and execve, with its three standard streams on pipes, an environment
 * derived from this process's own, and an optional working directory and address-space limit. The
 * parent keeps the read ends of output and error and the write end of input. pump polls both
 * output pipes and appends what arrives to result_. wait_for_output and wait loop over pump until
 * a deadline, and wait then reaps the child and records its exit code or signal. The destructor
 * kills and reaps a child that wait never collected.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qorva::testing {
namespace {

// Copies environ into a map sorted by name, skipping entries without '='. It drops the two logging
// variables and then applies options.env, where a value sets a variable and nullopt removes it.
// Because the options come after the erasures, an SPDLOG_LEVEL given in options.env survives.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  vars.erase("SPDLOG_LEVEL");
  vars.erase("NO_COLOR");
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

// errno is read when the exception is built, so this must be called right after the failing call.
void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The built binary becomes args[0]. emplace leaves an XDG_DATA_HOME that env already holds
// unchanged, so the caller's value wins.
ProcessOptions qorva_in(const std::filesystem::path& data_dir, std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env) {
  args.insert(args.begin(), QORVA_NODE_BINARY);
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.env.emplace("XDG_DATA_HOME", data_dir.string());
  options.cwd = data_dir;
  return options;
}

BackgroundProcess::BackgroundProcess(const ProcessOptions& options) {
  int in[2], out[2], err[2];
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe2");

  // argv and envp point into env_strings and options.args. They are built before fork so the child
  // only calls dup2, chdir, setrlimit and execve on memory already prepared.
  const auto env_strings = build_environment(options);
  std::vector<char*> envp;
  for (const auto& s : env_strings)
    envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& s : options.args)
    argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  check(pid_ >= 0, "fork");
  // Any failure to change directory, set the limit or exec ends the child with 127, which wait
  // reports as exit_code 127.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(127);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must close the child's pipe ends. Otherwise the output pipes never reach end of
  // file and pump would not see both streams close.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  in_fd_ = in[1];

  // The inputs are small; a blocking write cannot fill the pipe.
  if (!options.input.empty()) {
    const ssize_t written = ::write(in_fd_, options.input.data(), options.input.size());
    (void)written;
  }
  if (options.close_input) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

BackgroundProcess::~BackgroundProcess() {
  // reaped_ keeps the destructor from signalling or waiting on a pid that wait has already
  // collected.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_, in_fd_})
    if (fd >= 0)
      close(fd);
}

// Returns false only when both streams are already closed. A timeout or poll error returns true
// with nothing read. Each ready stream is read once per call, at most 4096 bytes, and a read of
// zero or less closes that stream.
bool BackgroundProcess::pump(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  if (out_fd_ >= 0)
    fds.push_back({out_fd_, POLLIN, 0});
  if (err_fd_ >= 0)
    fds.push_back({err_fd_, POLLIN, 0});
  if (fds.empty())
    return false;
  const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready <= 0)
    return true;
  for (const auto& p : fds) {
    if (p.revents == 0)
      continue;
    char buffer[4096];
    const ssize_t n = read(p.fd, buffer, sizeof buffer);
    std::string& sink = p.fd == out_fd_ ? result_.out : result_.err;
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
    } else {
      close(p.fd);
      (p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool BackgroundProcess::wait_for_output(const std::string& text,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    // Each pump waits at most 100 ms, so the deadline is checked often. Only standard output is
    // searched.
    if (!pump(std::min(left, std::chrono::milliseconds(100))))
      return false;
  }
  return true;
}

void BackgroundProcess::send_signal(int signal) {
  if (!reaped_)
    kill(pid_, signal);
}

bool BackgroundProcess::write_input(const std::string& text) {
  // A program that has already exited must not take the test down with it.
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view rest = text;
  // Short writes are continued and EINTR is retried. Empty text gives true, but text left when
  // input is already closed gives false.
  while (in_fd_ >= 0 && !rest.empty()) {
    const ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return rest.empty();
}

void BackgroundProcess::close_input() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  // Closing input first lets a child that reads to end of input finish.
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On the deadline the child is killed and the loop stops; output not yet read stays unread,
    // and waitpid below still reaps the child.
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      break;
    }
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  // exit_code keeps -1 when a signal ended the child, and signal keeps 0 on a normal exit.
  if (WIFEXITED(status))
    result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result_.signal = WTERMSIG(status);
  return result_;
}

ProcessResult run_process(const ProcessOptions& options) {
  BackgroundProcess process(options);
  return process.wait(options.timeout);
}

}  // namespace qorva::testing
