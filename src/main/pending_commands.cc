/*
 * Start and status commands that only fail, each saying its command is not built yet.
 */
#include "main/commands.h"

namespace qorva::app {

asio::awaitable<Status> start_command(const interface::cli::Start&) {
  co_return fail("the start command is not built yet");
}

asio::awaitable<Status> status_command() {
  co_return fail("the status command is not built yet");
}

}  // namespace qorva::app
