// The process entry: builds the runtime, runs the main body to completion and
// turns its outcome into the exit status.
//
// Every failure to get memory or a thread ends the process with a message and
// a status, never with an abort or a wait for ever. The main body's outcome
// comes back through a plain completion handler rather than a future: a
// future's completion is delivered through a global thread pool of its own,
// created on first use, and when that pool cannot start all its threads it
// waits for the ones it did start, which never stop. Workers are only joined
// once the runtime has been told to stop, and only the ones that started.
#include <fmt/core.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "common/allocator.h"
#include "common/console.h"
#include "main/app.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitRuntimeFailure = 101;

// Writes "<prefix><text>\n" to standard error without allocating, for the
// moments when memory may be what ran out.
void report(const char* prefix, const char* text) noexcept {
  std::fputs(prefix, stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

const char* what_of(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the runtime's handlers on the calling thread until the runtime stops.
// No module lets an exception escape a handler, but the runtime's own
// bookkeeping can fail to get memory; then the process cannot go on, and the
// other threads may be anywhere, so it leaves at once.
void serve(asio::io_context& runtime) noexcept {
  try {
    runtime.run();
  } catch (...) {
    report("The Runtime failed: ", what_of(std::current_exception()));
    std::fflush(nullptr);
    std::_Exit(kExitRuntimeFailure);
  }
}

struct Outcome {
  qorva::Status status;
  std::exception_ptr failure;  // an exception that escaped the main body
};

// Prints the outcome's error line, if any, and gives the exit status.
int finish(const Outcome& outcome) noexcept {
  if (outcome.failure) {
    report("Error: ", what_of(outcome.failure));
    return kExitError;
  }
  if (outcome.status)
    return 0;
  try {
    qorva::console::err(fmt::format("Error: {}", outcome.status.error().diagnostic()));
  } catch (...) {
    report("Error: ", outcome.status.error().message().c_str());
  }
  return kExitError;
}

}  // namespace

int main(int argc, char** argv) {
  qorva::tune_allocator();
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::optional<asio::io_context> runtime;
  std::optional<Guard> keep_running;
  std::vector<std::thread> workers;
  const auto stop_workers = [&] {
    if (runtime)
      runtime->stop();
    for (auto& worker : workers)
      worker.join();
  };

  Outcome outcome;
  try {
    runtime.emplace();
    keep_running.emplace(runtime->get_executor());
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    workers.reserve(count);
    for (unsigned i = 0; i < count; ++i)
      workers.emplace_back([&runtime] { serve(*runtime); });
    // The handler runs once the main body has finished, on whichever thread
    // finished it; stopping the runtime releases every thread serving it.
    asio::co_spawn(*runtime, qorva::app::main_body(argc, argv),
                   [&](std::exception_ptr failure, qorva::Status status) {
                     outcome.failure = std::move(failure);
                     outcome.status = std::move(status);
                     runtime->stop();
                   });
  } catch (const std::exception& cause) {
    stop_workers();
    report("Failed building the Runtime: ", cause.what());
    return kExitRuntimeFailure;
  }

  // The main thread serves the runtime too, until the main body is done.
  serve(*runtime);
  stop_workers();
  keep_running.reset();
  runtime.reset();
  return finish(outcome);
}
