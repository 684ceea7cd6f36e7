// The node commands: start runs a node in the foreground until SIGINT, after
// making sure the registry holds the reserved domain name; status prints the
// status of a node created for the purpose.
#include <fmt/core.h>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/console.h"
#include "core/node.h"
#include "main/commands.h"
#include "main/registry_file.h"

namespace qorva::app {
namespace {

// The name every node makes sure the registry holds. Its suffix is both a
// registrable suffix and an Internet top-level domain.
constexpr std::string_view kReservedDomainName = "qorva.org";

// Adds the reserved name with `node_id` unless the registry already has it,
// under whatever ID. When it is there, nothing is written and no lock is
// taken, so a node starts from a data directory it may only read. Else the
// name is added under the registry lock, which a register running beside us
// waits for (or holds while we wait): neither its entry nor ours is lost.
Status ensure_reserved_domain_name(const NodeId& node_id) {
  const std::string name(kReservedDomainName);
  auto map = load_registry();
  if (!map)
    return std::unexpected(map.error());
  bool added = false;
  if (!map->contains(name)) {
    *map = registry::RegistryMap();  // read again under the lock
    auto updated = update_registry([&](registry::RegistryMap& current) -> Result<Edit> {
      // Another command may have added it since the first read.
      if (current.contains(name))
        return Edit::unchanged;
      current.emplace(name, std::vector<std::uint8_t>(node_id.begin(), node_id.end()));
      added = true;
      return Edit::changed;
    });
    if (!updated)
      return updated;
  }
  if (added)
    console::out(fmt::format("✅ Registered: {} → {}", name, short_node_id(node_id)));
  else
    console::out(fmt::format("✅ {} already registered", name));
  return {};
}

}  // namespace

asio::awaitable<Status> start_command(const interface::cli::Start& args) {
  console::out("🜛 Starting QORVA Node...");
  auto node = core::QORVANode::create();
  if (!node)
    co_return std::unexpected(node.error());
  if (auto ensured = ensure_reserved_domain_name(node->node_id()); !ensured)
    co_return ensured;
  if (auto started = co_await node->start(args.listen); !started)
    co_return started;

  // SIGINT is caught from before the running line on, so a Ctrl-C that
  // follows the line at once still gets the orderly shutdown; asio queues a
  // signal that arrives before the wait begins. The node is running either
  // way, so a failure to catch the signal is reported after the line.
  asio::signal_set interrupt(co_await asio::this_coro::executor);
  std::error_code ec;
  interrupt.add(SIGINT, ec);
  console::out(fmt::format("QORVA Node running on {}", args.listen));
  if (ec)
    co_return fail(ec.message());
  co_await interrupt.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return fail(ec.message());

  co_await node->shutdown();
  co_return Status{};
}

asio::awaitable<Status> status_command() {
  auto node = core::QORVANode::create();
  if (!node)
    co_return std::unexpected(node.error());
  const core::NodeStatus status = co_await node->status();
  console::out("QORVA Node Status:");
  console::out(fmt::format("  Protocol Version: {}", status.protocol_version));
  console::out(fmt::format("  Node ID: {}", short_node_id(status.node_id)));
  console::out(fmt::format("  Listening: {}", status.listening));
  console::out(fmt::format("  Peers: {}", status.peer_count));
  console::out(fmt::format("  Routes: {}", status.route_count));
  co_return Status{};
}

}  // namespace qorva::app
