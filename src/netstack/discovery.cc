/*
 * Each start call logs again; nothing checks whether discovery already runs.
 */
#include "netstack/discovery.h"

#include "common/log.h"

namespace qorva::netstack::discovery {

void PeerDiscovery::start() {
  log::info(log::Target::discovery, "Starting QORVA peer discovery...");
  running_ = true;
}

}  // namespace qorva::netstack::discovery
