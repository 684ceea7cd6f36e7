// Peer discovery: the table of known peers and whether discovery runs.
// Discovery sends and receives nothing; starting it only sets the flag.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/node_id.h"
#include "netstack/routing.h"

namespace qorva::netstack::discovery {

struct PeerEntry {
  NodeId node_id{};
  std::string address;             // the peer's listen address, as it announced it
  std::vector<std::string> names;  // full names the peer claims
  std::uint64_t last_seen = 0;     // seconds since the Unix epoch
};

class PeerDiscovery {
 public:
  using Peers = std::unordered_map<NodeId, PeerEntry, NodeIdHash>;

  // No peers, not running.
  PeerDiscovery() = default;

  // Logs "Starting QORVA peer discovery..." and sets `running`, which stays
  // set for the rest of the discovery's life. Opens nothing, cannot fail.
  void start();

  const Peers& peers() const { return peers_; }
  bool running() const { return running_; }

 private:
  Peers peers_;
  bool running_ = false;
};

}  // namespace qorva::netstack::discovery
