/*
 * Drives QORVANode through creation, start, status, shutdown and restart on one io_context. Each
 * coroutine runs to completion through run_coroutine, and the captured log events are compared
 * with exact expected sequences. A final table holds one component lock at a time and checks
 * whether status has to wait for it. It does so by polling the context rather than running it to
 * completion.
 */
#include "core/node.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "support/log_capture.h"
#include "support/run_coroutine.h"

namespace qorva::core {
namespace {

using testing::LogEvent;
using testing::run_coroutine;
using Events = std::vector<LogEvent>;

LogEvent core_info(std::string message) {
  return {"INFO", "qorva::core", std::move(message)};
}

class NodeTest : public ::testing::Test {
 protected:
  QORVANode create() {
    auto node = QORVANode::create();
    // A failed create is recorded here before value() is taken.
    EXPECT_TRUE(node.has_value());
    return std::move(node).value();
  }
  // Each helper runs its coroutine on io_ until it finishes, so the tests read as plain sequential
  // code.
  Status start(QORVANode& node, const std::string& listen) {
    return run_coroutine(io_, node.start(listen));
  }
  NodeStatus status(QORVANode& node) { return run_coroutine(io_, node.status()); }
  void shutdown(QORVANode& node) { run_coroutine(io_, node.shutdown()); }
  bool discovery_running(QORVANode& node) {
    return run_coroutine(io_, [&]() -> asio::awaitable<bool> {
      co_return (co_await node.discovery()->read())->running();
    }());
  }

  asio::io_context io_;  // outlives the nodes, whose listeners it drives
};

// A fresh node has no peers or routes, so every status here expects zero counts. Only listening
// varies.
void expect_status(const NodeStatus& status, const QORVANode& node, bool listening) {
  EXPECT_EQ("1.0.0", status.protocol_version);
  EXPECT_EQ(node.node_id(), status.node_id);
  EXPECT_EQ(listening, status.listening);
  EXPECT_EQ(0u, status.peer_count);
  EXPECT_EQ(0u, status.route_count);
}

TEST_F(NodeTest, EachNodeHasAFreshIdentityAndLogsItsCreation) {
  // Capture starts before both creations, so all six events must arrive in creation order.
  testing::LogCapture logs;
  const QORVANode first = create();
  const QORVANode second = create();
  EXPECT_NE(first.node_id(), second.node_id());
  EXPECT_EQ(first.keypair().get_node_id(), first.node_id());

  const Events expected = {
      core_info("🜛 Initializing QORVA Node v1.0.0..."),
      core_info("Node ID: " + short_node_id(first.node_id())),
      core_info("QORVA Node initialized successfully"),
      core_info("🜛 Initializing QORVA Node v1.0.0..."),
      core_info("Node ID: " + short_node_id(second.node_id())),
      core_info("QORVA Node initialized successfully"),
  };
  EXPECT_EQ(expected, logs.events());
}

TEST_F(NodeTest, StatusThroughStartShutdownAndRestart) {
  QORVANode node = create();
  expect_status(status(node), node, false);
  EXPECT_FALSE(discovery_running(node));

  testing::LogCapture logs;
  // Port 0 lets the system pick a free port. The transport's log line still shows the requested
  // ":0".
  ASSERT_TRUE(start(node, "127.0.0.1:0").has_value());
  // The transport and discovery lines fall between the node's own two, which shows the order start
  // follows.
  EXPECT_EQ((Events{
                core_info("Starting QORVA node on 127.0.0.1:0..."),
                {"INFO", "qorva::netstack::transport", "QORVA transport listening on 127.0.0.1:0"},
                {"INFO", "qorva::netstack::discovery", "Starting QORVA peer discovery..."},
                core_info("QORVA node is now accepting connections"),
            }),
            logs.events());
  expect_status(status(node), node, true);
  EXPECT_TRUE(discovery_running(node));

  logs.clear();
  shutdown(node);
  EXPECT_EQ((Events{{"WARN", "qorva::core", "Shutting down QORVA node..."},
                    core_info("QORVA node shutdown complete")}),
            logs.events());
  // After shutdown, listening is false while discovery stays on.
  expect_status(status(node), node, false);
  // Shutdown stops only the transport.
  EXPECT_TRUE(discovery_running(node));

  // A stopped node can be started again; status logs nothing.
  logs.clear();
  ASSERT_TRUE(start(node, "127.0.0.1:0").has_value());
  expect_status(status(node), node, true);
  // The restart logs the same four lines as the first start, and status adds none.
  EXPECT_EQ(4u, logs.events().size());
}

TEST_F(NodeTest, AFailedStartLeavesTheNodeCreated) {
  QORVANode holder = create();
  ASSERT_TRUE(start(holder, "127.0.0.1:0").has_value());
  // listener_address reports the port the system actually chose. The second case binds that exact
  // address again.
  const auto taken = run_coroutine(io_, [&]() -> asio::awaitable<std::string> {
    co_return (co_await holder.transport()->read())->listener_address()->to_string();
  }());

  struct Case {
    std::string listen;
    std::string error;
  } cases[] = {
      {"localhost:8080", "invalid socket address syntax"},
      {taken, "Address already in use"},
  };
  // Each case uses a new node. Afterwards only the "Starting" line appears, the node is not
  // listening and discovery is idle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    QORVANode node = create();
    testing::LogCapture logs;
    const auto started = start(node, c.listen);
    ASSERT_FALSE(started.has_value());
    // "localhost" is a name, not an address literal, so parsing fails before any bind is tried.
    EXPECT_EQ(c.error, started.error().message());
    EXPECT_EQ(Events{core_info("Starting QORVA node on " + c.listen + "...")}, logs.events());
    expect_status(status(node), node, false);
    EXPECT_FALSE(discovery_running(node));
  }
}

TEST_F(NodeTest, ShutdownOfANodeNeverStartedOnlyLogs) {
  QORVANode node = create();
  testing::LogCapture logs;
  // Shutdown does not check whether the node ever listened, and it logs both lines anyway.
  shutdown(node);
  EXPECT_EQ((Events{{"WARN", "qorva::core", "Shutting down QORVA node..."},
                    core_info("QORVA node shutdown complete")}),
            logs.events());
  expect_status(status(node), node, false);
  EXPECT_FALSE(discovery_running(node));
}

// Status holds the transport lock exclusively and the router and discovery
// locks shared: it waits for any writer of the three and for a reader of the
// transport, but not for readers of the others.
TEST_F(NodeTest, StatusWaitsForTheComponentLocksItNeeds) {
  using Held = std::shared_ptr<void>;
  struct Case {
    const char* holder;
    // Acquires one lock and returns its guard as shared_ptr<void>. Resetting held therefore
    // releases that lock.
    std::function<asio::awaitable<Held>(QORVANode&)> take;
    bool status_waits;
  } cases[] = {
      {"transport writer",
       [](QORVANode& n) -> asio::awaitable<Held> {
         co_return std::make_shared<QORVANode::Transport::WriteGuard>(
             co_await n.transport()->write());
       },
       true},
      {"transport reader",
       [](QORVANode& n) -> asio::awaitable<Held> {
         co_return std::make_shared<QORVANode::Transport::ReadGuard>(
             co_await n.transport()->read());
       },
       true},
      {"router writer",
       [](QORVANode& n) -> asio::awaitable<Held> {
         co_return std::make_shared<QORVANode::Router::WriteGuard>(co_await n.router()->write());
       },
       true},
      {"router reader",
       [](QORVANode& n) -> asio::awaitable<Held> {
         co_return std::make_shared<QORVANode::Router::ReadGuard>(co_await n.router()->read());
       },
       false},
      {"discovery writer",
       [](QORVANode& n) -> asio::awaitable<Held> {
         co_return std::make_shared<QORVANode::Discovery::WriteGuard>(
             co_await n.discovery()->write());
       },
       true},
      {"discovery reader",
       [](QORVANode& n) -> asio::awaitable<Held> {
         co_return std::make_shared<QORVANode::Discovery::ReadGuard>(
             co_await n.discovery()->read());
       },
       false},
  };
  QORVANode node = create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    Held held;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { held = co_await c.take(node); }, asio::detached);
    // poll stops once no handler is ready, which leaves the context stopped, so restart is needed
    // before every poll.
    io_.restart();
    io_.poll();
    // The holder's coroutine must already own the lock before status is spawned.
    ASSERT_NE(nullptr, held);

    std::optional<NodeStatus> snapshot;
    // If status needs the held lock, it stays suspended after this poll and snapshot remains
    // empty.
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { snapshot = co_await node.status(); }, asio::detached);
    io_.restart();
    io_.poll();
    EXPECT_EQ(c.status_waits, !snapshot.has_value());

    // Dropping the guard releases the lock, and the next poll lets a waiting status finish. Each
    // case therefore ends with a snapshot and with no lock held.
    held.reset();
    io_.restart();
    io_.poll();
    EXPECT_TRUE(snapshot.has_value());
  }
}

}  // namespace
}  // namespace qorva::core
