// The process entry: builds the runtime, blocks on the main body, and turns
// its outcome into the exit status.
#include <fmt/core.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/console.h"
#include "main/app.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitRuntimeFailure = 101;

}  // namespace

int main(int argc, char** argv) {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::optional<asio::io_context> runtime;
  std::optional<Guard> keep_running;
  std::vector<std::thread> workers;
  try {
    runtime.emplace();
    keep_running.emplace(runtime->get_executor());
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
      workers.emplace_back([&runtime] { runtime->run(); });
  } catch (const std::exception& cause) {
    qorva::console::err(fmt::format("Failed building the Runtime: {}", cause.what()));
    if (runtime)
      runtime->stop();
    for (auto& worker : workers)
      worker.join();
    return kExitRuntimeFailure;
  }

  auto outcome = asio::co_spawn(*runtime, qorva::app::main_body(argc, argv), asio::use_future);
  qorva::Status status = [&]() -> qorva::Status {
    try {
      return outcome.get();
    } catch (const std::exception& unexpected) {
      // No module lets an exception escape; this keeps a bug from aborting
      // without a word.
      return qorva::fail(unexpected.what());
    }
  }();

  keep_running.reset();
  runtime->stop();
  for (auto& worker : workers)
    worker.join();
  runtime.reset();

  if (!status) {
    qorva::console::err(fmt::format("Error: {}", status.error().diagnostic()));
    return kExitError;
  }
  return 0;
}
