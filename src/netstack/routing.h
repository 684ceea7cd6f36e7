// The route table. The program adds no routes to it; its size is the route
// count of the node's status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/node_id.h"

namespace qorva::netstack::routing {

struct RouteEntry {
  NodeId next_hop{};
  std::uint32_t hops = 0;
};

class QORVARouter {
 public:
  using Routes = std::unordered_map<NodeId, RouteEntry, NodeIdHash>;

  // An empty table.
  QORVARouter() = default;

  const Routes& routes() const { return routes_; }

 private:
  Routes routes_;  // destination -> route
};

}  // namespace qorva::netstack::routing
