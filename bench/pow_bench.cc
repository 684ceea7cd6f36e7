// One registration-token evaluation against the Debian `argon2` tool on the
// same parameters (Argon2id, m = 1048576 KiB, t = 1, p = 4, 32-byte tag),
// run alternately so that both see the same machine load. The tool gets the
// same password and salt bytes as ours, so the two must print the same hash.
//
// Usage: pow_bench [runs]   (default 5)
// Prints both medians and their ratio, the same for three evaluations in a
// row of each side, and the peak resident memory of one evaluation of each,
// measured in a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/node_id.h"
#include "crypto/keypair.h"
#include "crypto/pow.h"

extern char** environ;

namespace {

using qorva::NodeId;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSaltText = "c29tZXNhbHRzb21lc2FsdA";
constexpr std::string_view kSaltBytes = "somesaltsomesalt";  // kSaltText decoded

struct Measurement {
  double seconds = 0;
  long peak_rss_kib = 0;
  std::string output;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string b64_to_hex(std::string_view text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return qorva::to_hex(bytes);
}

// Runs the tool with `password` on standard input and gives its time, its
// peak resident memory and its standard output, or nothing when it could not
// run or failed.
std::optional<Measurement> run_argon2_tool(std::string_view password) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string salt(kSaltBytes);
  std::vector<char*> argv = {const_cast<char*>("argon2"),
                             salt.data(),
                             const_cast<char*>("-id"),
                             const_cast<char*>("-t"),
                             const_cast<char*>("1"),
                             const_cast<char*>("-k"),
                             const_cast<char*>("1048576"),
                             const_cast<char*>("-p"),
                             const_cast<char*>("4"),
                             const_cast<char*>("-l"),
                             const_cast<char*>("32"),
                             const_cast<char*>("-r"),
                             nullptr};

  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "argon2", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  // The password is far smaller than a pipe buffer.
  const ssize_t written = write(in[1], password.data(), password.size());
  close(in[1]);
  Measurement m;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    m.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_rss_kib = usage.ru_maxrss;
  while (!m.output.empty() && (m.output.back() == '\n' || m.output.back() == ' ')) {
    m.output.pop_back();
  }
  if (written != static_cast<ssize_t>(password.size()) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return m;
}

std::optional<Measurement> run_ours(const NodeId& id) {
  const auto start = Clock::now();
  const auto token = qorva::crypto::pow::generate_registration_token(id, kSaltText);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!token) {
    std::fprintf(stderr, "generate_registration_token failed: %s\n",
                 token.error().message().c_str());
    return std::nullopt;
  }
  return Measurement{seconds, 0, *token};
}

// Peak resident memory of one evaluation of ours, in a fresh child process
// so that nothing the benchmark did before counts.
long peak_rss_of_ours_kib(const NodeId& id) {
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
    std::_Exit(run_ours(id) ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

std::string list(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) {
    if (!text.empty())
      text += ' ';
    char cell[32];
    std::snprintf(cell, sizeof cell, "%.3f", v);
    text += cell;
  }
  return text;
}

double gib(long kib) {
  return static_cast<double>(kib) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: pow_bench [runs]\n");
    return 2;
  }
  const NodeId id = qorva::crypto::keypair::sha3_256("alice.qorva");
  std::string password(kSaltText);
  password.append(id.begin(), id.end());

  // The peak memory first, while this process is still small.
  const long ours_rss = peak_rss_of_ours_kib(id);

  // One uncounted run of each side first: the first touches of fresh memory
  // in this virtual machine cost far more than later ones.
  if (!run_ours(id) || !run_argon2_tool(password)) {
    std::fprintf(stderr, "warm-up failed (is the Debian package argon2 installed?)\n");
    return 1;
  }

  std::vector<double> ours;
  std::vector<double> tool;
  long tool_rss = 0;
  std::string ours_hash;
  std::string tool_hash;
  for (int i = 0; i < runs; ++i) {
    // Alternate which side goes first, so neither always runs on a machine
    // the other has just warmed or loaded.
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        const auto m = run_ours(id);
        if (!m)
          return 1;
        ours.push_back(m->seconds);
        ours_hash = b64_to_hex(m->output.substr(m->output.rfind('$') + 1));
      } else {
        const auto m = run_argon2_tool(password);
        if (!m) {
          std::fprintf(stderr, "the argon2 tool could not be run (Debian package argon2)\n");
          return 1;
        }
        tool.push_back(m->seconds);
        tool_rss = std::max(tool_rss, m->peak_rss_kib);
        tool_hash = m->output;
      }
    }
  }

  // Three evaluations in a row, as one registration runs them (token, check,
  // registry), then three runs of the tool in a row. Memory freed a moment
  // ago is cheaper to fault in again on a virtual machine whose host takes
  // back free memory, so this shows the other end of the range.
  std::vector<double> ours_in_a_row;
  std::vector<double> tool_in_a_row;
  for (int i = 0; i < 3; ++i) {
    const auto m = run_ours(id);
    if (!m)
      return 1;
    ours_in_a_row.push_back(m->seconds);
  }
  for (int i = 0; i < 3; ++i) {
    const auto m = run_argon2_tool(password);
    if (!m)
      return 1;
    tool_in_a_row.push_back(m->seconds);
  }

  const double ours_median = median(ours);
  const double tool_median = median(tool);
  std::printf("One Argon2id evaluation, m=1048576 KiB t=1 p=4, %d runs each, alternating\n", runs);
  std::printf("  qorva generate_registration_token  median %.3f s   runs: %s\n", ours_median,
              list(ours).c_str());
  std::printf("  argon2 tool (-r)                   median %.3f s   runs: %s\n", tool_median,
              list(tool).c_str());
  std::printf("  speed-up (tool / qorva)            %.2fx   (target: at least 4x)\n",
              tool_median / ours_median);
  std::printf("  same hash from both                %s\n",
              ours_hash == tool_hash ? "yes" : ("NO: " + ours_hash + " vs " + tool_hash).c_str());
  std::printf("Three evaluations in a row\n");
  std::printf("  qorva                              median %.3f s   runs: %s\n",
              median(ours_in_a_row), list(ours_in_a_row).c_str());
  std::printf("  argon2 tool (-r)                   median %.3f s   runs: %s\n",
              median(tool_in_a_row), list(tool_in_a_row).c_str());
  std::printf("  speed-up (tool / qorva)            %.2fx\n",
              median(tool_in_a_row) / median(ours_in_a_row));
  std::printf("Peak resident memory of one evaluation (target: at most 1.1 GiB)\n");
  if (ours_rss < 0) {
    std::printf("  qorva                              (child failed)\n");
  } else {
    std::printf("  qorva                              %.3f GiB (%ld KiB)\n", gib(ours_rss),
                ours_rss);
  }
  std::printf("  argon2 tool                        %.3f GiB (%ld KiB)\n", gib(tool_rss), tool_rss);
  return ours_hash == tool_hash ? 0 : 1;
}
