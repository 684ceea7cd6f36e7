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
// under whatever ID. The registry lock is held from the load to the save, so
// a register running beside us either saved before our load or waits for our
// save: neither its entry nor ours is lost.
Status ensure_reserved_domain_name(const NodeId& node_id) {
  auto lock = RegistryLock::acquire();
  if (!lock)
    return std::unexpected(lock.error());
  auto map = load_registry();
  if (!map)
    return std::unexpected(map.error());

  const std::string name(kReservedDomainName);
  if (map->contains(name)) {
    console::out(fmt::format("✅ {} already registered", name));
    return {};
  }
  map->emplace(name, std::vector<std::uint8_t>(node_id.begin(), node_id.end()));
  if (auto saved = save_registry(*map); !saved)
    return saved;
  console::out(fmt::format("✅ Registered: {} → {}", name, short_node_id(node_id)));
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
