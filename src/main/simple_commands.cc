/*
 * The peers and send commands only print a line to the console and report success; send echoes the
 * target node ID and message.
 */
#include <fmt/core.h>

#include "common/console.h"
#include "main/commands.h"

namespace qorva::app {

Status peers_command() {
  console::out("Peer discovery not yet implemented");
  return {};
}

Status send_command(const interface::cli::Send& args) {
  console::out(fmt::format("Sending to {} not implemented: {}", args.node_id, args.message));
  return {};
}

}  // namespace qorva::app
