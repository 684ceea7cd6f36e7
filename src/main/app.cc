/*
 * Runs one invocation: it installs logging, parses the command line, then visits the parsed
 * Commands variant with one overload per command. The start and status commands are awaited, and
 * the others return their Status directly.
 */
#include "main/app.h"

#include <variant>

#include "common/log.h"
#include "main/commands.h"

namespace qorva::app {

asio::awaitable<Status> main_body(int argc, char** argv) {
  log::install();
  // parse_args does not return on help or a usage error, so from here on a command has been
  // chosen.
  const auto cli = interface::cli::QORVACli::parse_args(argc, argv);

  struct Dispatch {
    asio::awaitable<Status> operator()(const interface::cli::Start& args) {
      co_return co_await start_command(args);
    }
    asio::awaitable<Status> operator()(const interface::cli::Status&) {
      co_return co_await status_command();
    }
    asio::awaitable<Status> operator()(const interface::cli::Peers&) { co_return peers_command(); }
    asio::awaitable<Status> operator()(const interface::cli::Resolve& args) {
      co_return resolve_command(args);
    }
    asio::awaitable<Status> operator()(const interface::cli::Register& args) {
      co_return register_command(args);
    }
    asio::awaitable<Status> operator()(const interface::cli::Send& args) {
      co_return send_command(args);
    }
  };
  // Every overload returns asio::awaitable<Status>, so std::visit has one result type that can be
  // awaited.
  co_return co_await std::visit(Dispatch{}, cli.command);
}

}  // namespace qorva::app
