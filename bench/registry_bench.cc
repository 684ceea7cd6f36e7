// Registry file speed and memory, side by side with python3 in one run.
//
// For registries of 10,000, 100,000 and 1,000,000 names it generates the file,
// then measures, each in a fresh process, ours and python's in turns, the
// median of three runs (wall time and peak resident memory):
//   resolve:  `qorva_node resolve` against python3's json.load plus one lookup;
//   register: the register command's work outside Argon2id and the DNS
//             dialogue (load and rebuild, then its save step: the locked
//             re-read, rebuild and save), against python3's json.load plus
//             json.dump(indent=2).
// Usage: registry_bench [largest size]   (default 1000000)
#include <fmt/core.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "main/name_commands.h"
#include "main/registry_file.h"
#include "registry/naming.h"

namespace {

namespace fs = std::filesystem;

struct Measure {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs `args` with standard output discarded; its time and peak memory.
Measure run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // or the child would write out our buffer again
  // What an earlier run wrote (python's dump, say) goes to the disk now,
  // not while this run waits for its own writes.
  sync();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout))
      _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// The median runs by time of two programs measured in turns, so that a
// noisy moment of the machine falls on both alike.
template <typename Ours, typename Theirs>
std::pair<Measure, Measure> medians_in_turn(int runs, Ours&& ours, Theirs&& theirs) {
  std::vector<Measure> our_runs;
  std::vector<Measure> their_runs;
  for (int i = 0; i < runs; ++i) {
    our_runs.push_back(ours(i));
    their_runs.push_back(theirs());
  }
  const auto median = [](std::vector<Measure>& all) {
    std::ranges::sort(all, {}, &Measure::seconds);
    return all[all.size() / 2];
  };
  return {median(our_runs), median(their_runs)};
}

std::string key_for(std::size_t i) {
  return fmt::format("user{:07}.qorva", i);
}

// The register command's work outside its proof and DNS dialogue, as the
// command does it: what the bench runs in a child with --register-step.
int register_step(const std::string& name) {
  using namespace qorva;
  registry::naming::NameRecord record;
  record.name = name;
  record.suffix = "qorva";
  record.node_id.fill(7);
  const std::string full_name = record.full_name();

  // As the register command: the whole file read and the registry rebuilt
  // before the proof, then the save step.
  {
    auto loaded = app::load_registry();
    if (!loaded) {
      fmt::print(stderr, "{}\n", loaded.error().message());
      return 1;
    }
    const auto registry = registry::naming::NameRegistry::from_hashmap(*loaded);
    if (registry.find(full_name) != nullptr)
      return 1;
  }
  auto committed = app::commit_registration(record);
  if (!committed) {
    fmt::print(stderr, "{}\n", committed.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--register-step") == 0) {
    qorva::tune_allocator();  // as qorva_node does
    return register_step(argv[2]);
  }
  const std::size_t largest = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::string self = fs::canonical("/proc/self/exe").string();

  const fs::path dir = fs::temp_directory_path() / fmt::format("qorva-bench-{}", getpid());
  fs::create_directories(dir);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  const std::string file = qorva::app::get_registry_path().string();

  fmt::print("{:>9} {:>8} | {:>23} {:>17} {:>6} {:>6} | {:>24} {:>17} {:>6}\n", "entries",
             "file MiB", "resolve: qorva s / MiB", "python s / MiB", "speed", "memory",
             "register: qorva s / MiB", "python s / MiB", "speed");
  std::mt19937_64 random(42);
  for (std::size_t size = 10'000; size <= largest; size *= 10) {
    {
      qorva::registry::RegistryMap map;
      map.reserve(size);
      for (std::size_t i = 0; i < size; ++i) {
        std::vector<std::uint8_t> id(32);
        for (auto& byte : id)
          byte = static_cast<std::uint8_t>(random());
        map.emplace(key_for(i), std::move(id));
      }
      if (auto saved = qorva::app::save_registry(map); !saved) {
        fmt::print(stderr, "cannot write {}: {}\n", file, saved.error().message());
        return 1;
      }
    }
    // Hand the generated map's memory back, or every measured child, forked
    // from this process, would start with it as its peak.
    malloc_trim(0);
    const double mib = static_cast<double>(fs::file_size(file)) / (1 << 20);
    const int runs = 3;
    const std::string wanted = key_for(size / 2);

    const auto [ours, python] = medians_in_turn(
        runs,
        [&](int) {
          return run({QORVA_NODE_BINARY, "resolve", "-n", wanted});
        },
        [&] {
          return run({"python3", "-c",
                      "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(d.get(sys.argv[2]))",
                      file, wanted});
        });

    const std::string dumped = (dir / "python.json").string();
    const auto [ours_rw, python_rw] = medians_in_turn(
        runs,
        [&](int i) {
          return run({self, "--register-step", fmt::format("bench{}", i)});
        },
        [&] {
          return run({"python3", "-c",
                      "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                      "json.dump(d,open(sys.argv[2],'w'),indent=2)",
                      file, dumped});
        });
    for (const auto* m : {&ours, &python, &python_rw, &ours_rw}) {
      if (m->status != 0) {
        fmt::print(stderr, "a measured run failed with status {}\n", m->status);
        return 1;
      }
    }
    // Every registration kept every entry.
    if (const auto after = qorva::app::load_registry();
        !after || after->size() != size + static_cast<std::size_t>(runs)) {
      fmt::print(stderr, "the registry lost entries\n");
      return 1;
    }

    fmt::print(
        "{:>9} {:>8.1f} | {:>14.3f} / {:>6.0f} {:>8.3f} / {:>6.0f} {:>5.1f}x {:>5.2f}x | "
        "{:>15.3f} / {:>6.0f} {:>8.3f} / {:>6.0f} {:>5.1f}x\n",
        size, mib, ours.seconds, ours.peak_mib, python.seconds, python.peak_mib,
        python.seconds / ours.seconds, ours.peak_mib / python.peak_mib, ours_rw.seconds,
        ours_rw.peak_mib, python_rw.seconds, python_rw.peak_mib,
        python_rw.seconds / ours_rw.seconds);
    std::fflush(stdout);
  }
  fmt::print(
      "register: the command's work outside Argon2id and the DNS dialogue; python: "
      "json.load + json.dump(indent=2)\nspeed: python's time over ours (higher is better); "
      "memory: our peak over python's (lower is better)\n");
  fs::remove_all(dir);
  return 0;
}
