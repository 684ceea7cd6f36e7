/*
 * Builds a node from a freshly generated key pair and drives its components through start, status
 * and shutdown as coroutines. Each component's lock is taken only for the steps that need it. The
 * constructor is private, so create is the public way to get a node. start binds the transport
 * before it starts discovery, so a failed bind leaves discovery untouched.
 */
#include "core/node.h"

#include "common/log.h"

namespace qorva::core {

using log::Target;

// Each component starts default-constructed, behind its own lock and shared pointer. Anyone
// holding such a pointer keeps that component alive.
QORVANode::QORVANode(crypto::keypair::QORVAKeyPair keypair, NodeId node_id)
    : keypair_(std::move(keypair)),
      node_id_(node_id),
      transport_(std::make_shared<Transport>(netstack::transport::QORVATransport())),
      router_(std::make_shared<Router>(netstack::routing::QORVARouter())),
      discovery_(std::make_shared<Discovery>(netstack::discovery::PeerDiscovery())),
      resolver_(std::make_shared<Resolver>(registry::resolver::TruthResolver())) {}

Result<QORVANode> QORVANode::create() {
  log::info(Target::core, "🜛 Initializing QORVA Node v{}...", VERSION);
  // A failing random source is the one way creation can fail; it comes back
  // as the error of create rather than ending the process.
  auto keypair = crypto::keypair::QORVAKeyPair::try_generate();
  // The generator's error is returned unchanged as the error of create.
  if (!keypair)
    return std::unexpected(keypair.error());
  // The ID comes from the key pair, so it must be read before the pair is moved into the node.
  const NodeId node_id = keypair->get_node_id();
  log::info(Target::core, "Node ID: {}", short_node_id(node_id));
  QORVANode node(std::move(*keypair), node_id);
  log::info(Target::core, "QORVA Node initialized successfully");
  return node;
}

asio::awaitable<Status> QORVANode::start(std::string listen) {
  log::info(Target::core, "Starting QORVA node on {}...", listen);
  {
    // This lock is released at the end of the block, before discovery's is taken, so start never
    // holds two locks at once.
    auto transport = co_await transport_->write();
    auto started = co_await transport->start(listen);
    // Returning here means discovery never starts and the success line is not logged.
    if (!started)
      co_return started;
  }
  {
    auto discovery = co_await discovery_->write();
    discovery->start();
  }
  log::info(Target::core, "QORVA node is now accepting connections");
  co_return Status{};
}

asio::awaitable<NodeStatus> QORVANode::status() {
  // Taken in the documented order: transport exclusively, then router and discovery shared.
  auto transport = co_await transport_->write();
  auto router = co_await router_->read();
  auto discovery = co_await discovery_->read();
  co_return NodeStatus{
      .protocol_version = std::string(VERSION),
      .node_id = node_id_,
      .listening = transport->listening(),
      .peer_count = discovery->peers().size(),
      .route_count = router->routes().size(),
  };
}

asio::awaitable<void> QORVANode::shutdown() {
  log::warn(Target::core, "Shutting down QORVA node...");
  auto transport = co_await transport_->write();
  // Only the transport is stopped. Discovery keeps running.
  transport->stop();
  log::info(Target::core, "QORVA node shutdown complete");
}

}  // namespace qorva::core
