/*
 * Checks that a new discovery is stopped with no peers, and that two start calls leave it running,
 * still empty, and log the same info event once per call.
 */
#include "netstack/discovery.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qorva::netstack::discovery {
namespace {

TEST(DiscoveryTest, StartLogsEachTimeAndStaysRunning) {
  PeerDiscovery discovery;
  EXPECT_FALSE(discovery.running());
  EXPECT_EQ(0u, discovery.peers().size());

  testing::LogCapture logs;
  discovery.start();
  discovery.start();
  EXPECT_TRUE(discovery.running());
  EXPECT_EQ(0u, discovery.peers().size());
  // The target shows as the discovery namespace path.
  const testing::LogEvent event{"INFO", "qorva::netstack::discovery",
                                "Starting QORVA peer discovery..."};
  EXPECT_EQ((std::vector<testing::LogEvent>{event, event}), logs.events());
}

}  // namespace
}  // namespace qorva::netstack::discovery
