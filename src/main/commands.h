// The six commands. Each prints its own lines and ends with success or the
// error that stopped it; none catches or rewrites another module's error.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "interface/cli.h"

namespace qorva::app {

Status register_command(const interface::cli::Register& args);
Status resolve_command(const interface::cli::Resolve& args);
asio::awaitable<Status> start_command(const interface::cli::Start& args);
asio::awaitable<Status> status_command();
Status peers_command();
Status send_command(const interface::cli::Send& args);

}  // namespace qorva::app
