// Runs one coroutine to completion on an io_context from a unit test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace qorva::testing {

// Runs `io` until `task` and everything it started are done, then gives the
// task's result. The context is restarted first, so it may be reused.
template <typename T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

}  // namespace qorva::testing
