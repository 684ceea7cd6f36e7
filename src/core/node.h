// The node object: its identity and its four components, each behind its own
// asynchronous read-write lock.
//
// Lock order: where the node holds several component locks at once it takes
// them in the order transport, router, discovery, so two operations never
// wait on each other crosswise.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/node_id.h"
#include "core/rwlock.h"
#include "crypto/keypair.h"
#include "netstack/discovery.h"
#include "netstack/routing.h"
#include "netstack/transport.h"
#include "registry/resolver.h"

namespace qorva::core {

inline constexpr std::string_view VERSION = "1.0.0";

struct NodeStatus {
  std::string protocol_version;  // always VERSION
  NodeId node_id{};
  bool listening = false;
  std::size_t peer_count = 0;
  std::size_t route_count = 0;
};

class QORVANode {
 public:
  using Transport = RwLock<netstack::transport::QORVATransport>;
  using Router = RwLock<netstack::routing::QORVARouter>;
  using Discovery = RwLock<netstack::discovery::PeerDiscovery>;
  using Resolver = RwLock<registry::resolver::TruthResolver>;

  // A node with a fresh key pair, not listening, discovery not running.
  // Never suspends. Fails only when the random source fails.
  static Result<QORVANode> create();

  QORVANode(QORVANode&&) noexcept = default;
  QORVANode& operator=(QORVANode&&) noexcept = default;

  // Binds the transport to `listen` (a socket-address literal), then starts
  // discovery. On failure returns the transport's error; the node is left
  // as it was and discovery is not touched. The listener belongs to the
  // calling coroutine's executor.
  asio::awaitable<Status> start(std::string listen);

  // A snapshot, taken while holding the transport, router and discovery locks.
  asio::awaitable<NodeStatus> status();

  // Closes the listener. Discovery and the tables are left as they are.
  asio::awaitable<void> shutdown();

  const crypto::keypair::QORVAKeyPair& keypair() const { return keypair_; }
  const NodeId& node_id() const { return node_id_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<Router>& router() const { return router_; }
  const std::shared_ptr<Discovery>& discovery() const { return discovery_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  QORVANode(crypto::keypair::QORVAKeyPair keypair, NodeId node_id);

  // Released in this order: the key pair (its seed wiped) first.
  crypto::keypair::QORVAKeyPair keypair_;
  NodeId node_id_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Discovery> discovery_;
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace qorva::core
