// The registration token's Argon2id against its references, run alternately
// so that both sides see the same machine load:
//  1. one evaluation (m = 1048576 KiB, t = 1, p = 4, 32-byte tag) on memory
//     already faulted in: ours against libargon2, same threads, same
//     mapping; then each of our block functions alone;
//  2. the working-memory choices: three evaluations as a registration runs
//     them, with and without huge-page advice, mapping each time or keeping
//     one mapping for the token and its check;
//  3. three evaluations as a registration runs them through the program's
//     own functions, against three runs of the Debian `argon2` tool (-r);
//  4. the peak resident memory of a whole `register`, in a child.
// Each figure is a median; each row lists its runs.
//
// Usage: pow_bench [runs]   (default 5)
#include <argon2.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/node_id.h"
#include "crypto/argon2id.h"
#include "crypto/keypair.h"
#include "crypto/pow.h"
#include "crypto/working_memory.h"

extern char** environ;

namespace {

using qorva::NodeId;
using Clock = std::chrono::steady_clock;
namespace argon2id = qorva::crypto::argon2id;
namespace pow = qorva::crypto::pow;

constexpr std::string_view kSaltText = "c29tZXNhbHRzb21lc2FsdA";
constexpr std::string_view kSaltBytes = "somesaltsomesalt";  // kSaltText decoded
constexpr std::uint32_t kMemoryKiB = 1u << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

void row(const char* label, const std::vector<double>& values) {
  std::printf("  %-44s median %.3f s   runs: %s\n", label, median(values), list(values).c_str());
}

std::uint32_t threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return std::min(4u, static_cast<std::uint32_t>(CPU_COUNT(&set)));
  return std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  return qorva::to_hex(std::span<const std::uint8_t>(bytes, size));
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

// The inputs of one registration evaluation.
struct Inputs {
  std::string password;
  argon2id::Params params;

  std::span<const std::uint8_t> password_bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
  }
  static std::span<const std::uint8_t> salt() {
    return {reinterpret_cast<const std::uint8_t*>(kSaltBytes.data()), kSaltBytes.size()};
  }
};

// libargon2 on our mapping: its allocator hands out the memory given here.
std::uint8_t* lent_memory = nullptr;

int lend_memory(std::uint8_t** memory, std::size_t) {
  *memory = lent_memory;
  return ARGON2_OK;
}

void keep_memory(std::uint8_t*, std::size_t) {}

std::string libargon2_on(const Inputs& in, std::uint8_t* memory) {
  std::uint8_t tag[32];
  argon2_context context{};
  context.out = tag;
  context.outlen = sizeof tag;
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.password.data()));
  context.pwdlen = static_cast<std::uint32_t>(in.password.size());
  context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kSaltBytes.data()));
  context.saltlen = static_cast<std::uint32_t>(kSaltBytes.size());
  context.t_cost = in.params.passes;
  context.m_cost = in.params.memory_kib;
  context.lanes = in.params.lanes;
  context.threads = in.params.threads;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = lend_memory;
  context.free_cbk = keep_memory;
  lent_memory = memory;
  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK)
    return "failed";
  return to_hex(tag, sizeof tag);
}

std::string ours_on(const Inputs& in, std::uint8_t* memory, argon2id::Kernel kernel) {
  std::uint8_t tag[32];
  if (!argon2id::hash(in.password_bytes(), Inputs::salt(), in.params, tag,
                      reinterpret_cast<argon2id::Block*>(memory), kernel)) {
    return "failed";
  }
  return to_hex(tag, sizeof tag);
}

// Three evaluations as a registration with a DNS proof runs them: the token
// and its check, then (after the dialogue) the registry's check, each on
// memory mapped as `huge` and `keep` say. Gives the time of all three.
double registration_with(const Inputs& in, bool huge, bool keep) {
  const auto start = Clock::now();
  std::optional<pow::BlockMapping> kept;
  for (int evaluation = 0; evaluation < 3; ++evaluation) {
    std::optional<pow::BlockMapping> own;
    pow::BlockMapping* memory = nullptr;
    if (keep && evaluation < 2) {
      if (!kept)
        kept.emplace(std::move(*pow::BlockMapping::map(argon2id::memory_bytes(in.params), huge)));
      memory = &*kept;
    } else {
      kept.reset();
      own.emplace(std::move(*pow::BlockMapping::map(argon2id::memory_bytes(in.params), huge)));
      memory = &*own;
    }
    std::uint8_t tag[32];
    (void)argon2id::hash(in.password_bytes(), Inputs::salt(), in.params, tag,
                         reinterpret_cast<argon2id::Block*>(memory->data()));
  }
  return seconds_since(start);
}

// The program's own path: token and check with the memory kept, then the
// registry's check after the keeper is gone.
std::optional<double> registration_as_the_program_runs_it(const NodeId& id, std::string* token) {
  const auto start = Clock::now();
  {
    const pow::KeepWorkingMemory keep;
    auto made = pow::generate_registration_token(id, kSaltText);
    if (!made || !pow::verify_registration_token(id, kSaltText, *made))
      return std::nullopt;
    *token = *made;
  }
  if (!pow::verify_registration_token(id, kSaltText, *token))
    return std::nullopt;
  return seconds_since(start);
}

// Runs the tool with `password` on standard input; gives its time and puts
// its output in `output`, or nothing when it could not run or failed.
std::optional<double> run_argon2_tool(std::string_view password, std::string* output) {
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
  output->clear();
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    output->append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = seconds_since(start);
  while (!output->empty() && (output->back() == '\n' || output->back() == ' '))
    output->pop_back();
  if (written != static_cast<ssize_t>(password.size()) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return seconds;
}

// Peak resident memory in KiB of `qorva_node register -n <name>` against a
// registry in a fresh data directory, or -1 when it failed.
long peak_rss_of_register_kib(const std::string& name) {
  const auto home =
      std::filesystem::temp_directory_path() / ("pow_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(QORVA_NODE_BINARY, QORVA_NODE_BINARY, "register", "-n", name.c_str(),
          static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  const bool ok =
      wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::filesystem::remove_all(home);
  return ok ? usage.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: pow_bench [runs]\n");
    return 2;
  }
  const NodeId id = qorva::crypto::keypair::sha3_256("alice.qorva");
  Inputs in;
  in.password = std::string(kSaltText);
  in.password.append(id.begin(), id.end());
  in.params = {.memory_kib = kMemoryKiB, .passes = 1, .lanes = 4, .threads = threads()};
  bool all_equal = true;

  // The peak memory first, while this machine is otherwise quiet.
  const long register_rss = peak_rss_of_register_kib("powbench");

  // 1. Computation alone, on one mapping faulted in by an uncounted run.
  {
    auto mapping = pow::BlockMapping::map(argon2id::memory_bytes(in.params), true);
    if (!mapping) {
      std::fprintf(stderr, "cannot map 1 GiB\n");
      return 1;
    }
    const argon2id::Kernel best = argon2id::best_kernel();
    const std::string reference = libargon2_on(in, mapping->data());
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<std::vector<double>> kernels(argon2id::kAllKernels.size());
    for (int i = 0; i < runs; ++i) {
      for (int side = 0; side < 2; ++side) {
        const auto start = Clock::now();
        const std::string tag = (side + i) % 2 == 0 ? ours_on(in, mapping->data(), best)
                                                    : libargon2_on(in, mapping->data());
        ((side + i) % 2 == 0 ? ours : theirs).push_back(seconds_since(start));
        all_equal = all_equal && tag == reference;
      }
      for (std::size_t k = 0; k < argon2id::kAllKernels.size(); ++k) {
        if (!argon2id::kernel_available(argon2id::kAllKernels[k]))
          continue;
        const auto start = Clock::now();
        all_equal =
            all_equal && ours_on(in, mapping->data(), argon2id::kAllKernels[k]) == reference;
        kernels[k].push_back(seconds_since(start));
      }
    }
    std::printf(
        "One evaluation on memory already faulted in, m=1048576 KiB t=1 p=4, %u threads, "
        "%d runs each, alternating\n",
        in.params.threads, runs);
    const std::string best_label = "qorva (" + std::string(argon2id::kernel_name(best)) + ")";
    row(best_label.c_str(), ours);
    row("libargon2 on the same mapping", theirs);
    std::printf("  %-44s %.2fx   (target: at least 1.4x)\n", "speed-up (libargon2 / qorva)",
                median(theirs) / median(ours));
    for (std::size_t k = 0; k < argon2id::kAllKernels.size(); ++k) {
      const std::string label =
          "  block function: " + std::string(argon2id::kernel_name(argon2id::kAllKernels[k]));
      if (kernels[k].empty())
        std::printf("  %-44s (this processor cannot run it)\n", label.c_str());
      else
        row(label.c_str(), kernels[k]);
    }
  }

  // 2. The working memory's choices.
  {
    struct Choice {
      const char* label;
      bool huge;
      bool keep;
      std::vector<double> times;
    };
    Choice choices[] = {
        {"huge-page advice, map per evaluation", true, false, {}},
        {"huge-page advice, keep for token + check", true, true, {}},
        {"small pages, map per evaluation", false, false, {}},
        {"small pages, keep for token + check", false, true, {}},
    };
    for (int i = 0; i < runs; ++i) {
      for (std::size_t c = 0; c < std::size(choices); ++c) {
        Choice& choice = choices[(c + i) % std::size(choices)];
        choice.times.push_back(registration_with(in, choice.huge, choice.keep));
      }
    }
    std::printf(
        "Three evaluations as a registration with a DNS proof runs them, by working "
        "memory, %d runs each, rotating\n",
        runs);
    for (const Choice& choice : choices)
      row(choice.label, choice.times);
  }

  // 3. The program's path against the tool.
  std::vector<double> ours;
  std::vector<double> tool;
  std::string token;
  std::string tool_output;
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        const auto seconds = registration_as_the_program_runs_it(id, &token);
        if (!seconds) {
          std::fprintf(stderr, "the registration token failed\n");
          return 1;
        }
        ours.push_back(*seconds);
      } else {
        double total = 0;
        for (int k = 0; k < 3; ++k) {
          const auto seconds = run_argon2_tool(in.password, &tool_output);
          if (!seconds) {
            std::fprintf(stderr, "the argon2 tool could not be run (Debian package argon2)\n");
            return 1;
          }
          total += *seconds;
        }
        tool.push_back(total);
      }
    }
  }
  const bool same_hash = b64_to_hex(token.substr(token.rfind('$') + 1)) == tool_output;
  std::printf("Three evaluations as one registration runs them, %d runs each, alternating\n", runs);
  row("qorva (token, check; registry's check)", ours);
  row("argon2 tool -r, three runs", tool);
  std::printf("  %-44s %.2fx   (target: at least 4x where faults cost as much)\n",
              "speed-up (tool / qorva)", median(tool) / median(ours));
  std::printf("  %-44s %s\n", "same hash from both", same_hash ? "yes" : "NO");
  std::printf("  %-44s %s\n", "every block function agrees with libargon2",
              all_equal ? "yes" : "NO");

  std::printf("Peak resident memory of a whole register (target: at most 1.1 GiB)\n");
  if (register_rss < 0) {
    std::printf("  %-44s (failed)\n", "qorva_node register");
  } else {
    std::printf("  %-44s %.3f GiB (%ld KiB)\n", "qorva_node register",
                static_cast<double>(register_rss) / (1024.0 * 1024.0), register_rss);
  }
  return same_hash && all_equal && register_rss >= 0 ? 0 : 1;
}
