/*
 * Drives QORVATransport on a real io_context and checks it from outside with plain POSIX sockets.
 * Helpers build sockaddr structures from a SocketAddress, connect blocking clients and poll for
 * readability. The fixture owns the context and one transport, which each test starts through
 * start(). The tests cover the idle state, listening until stop, replacement by a second start,
 * IPv6 loopback, failures that leave the state unchanged, and the flags on the listening socket.
 */
#include "netstack/transport.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/log_capture.h"
#include "support/run_coroutine.h"

namespace qorva::netstack::transport {
namespace {

using testing::run_coroutine;

// A socket descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, whose destructor closes it, so `fd = Fd(-1)`
  // closes the held socket when the temporary dies.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The storage is zeroed, so fields left unset, such as the IPv6 flow info and scope id, are 0.
// `length` receives the size of the specific structure, which bind and connect need, and htons
// puts the port in network order.
sockaddr_storage to_sockaddr(const SocketAddress& address, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.family == SocketAddress::Family::v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.address.data(), 4);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    std::memcpy(&v6->sin6_addr, address.address.data(), 16);
    length = sizeof *v6;
  }
  return storage;
}

// A blocking TCP client connected to `address`, or -1 inside when refused.
Fd connect_to(const SocketAddress& address) {
  socklen_t length = 0;
  const auto storage = to_sockaddr(address, length);
  Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // errno is saved first because closing the failed socket in the assignment below may overwrite
    // it; callers read it afterwards, for example to expect ECONNREFUSED.
    const int error = errno;
    fd = Fd(-1);
    errno = error;
  }
  return fd;
}

bool readable_within(const Fd& fd, int milliseconds) {
  pollfd p{fd.get(), POLLIN, 0};
  // poll reports hang-up and errors even though only POLLIN is requested, so a peer that closes
  // also counts as readable; a result of 0 means the time ran out.
  return poll(&p, 1, milliseconds) == 1;
}

SocketAddress parse(const char* text) {
  return SocketAddress::parse(text).value();
}

// Returns false when no IPv6 socket can be made or [::1] cannot be bound; the && skips bind when
// socket returned -1.
bool ipv6_loopback_available() {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const auto storage = to_sockaddr(parse("[::1]:0"), length);
  return fd.get() >= 0 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0;
}

class TransportTest : public ::testing::Test {
 protected:
  Status start(const std::string& listen) { return run_coroutine(io_, transport_.start(listen)); }

  asio::io_context io_;
  QORVATransport transport_;  // declared after io_: closed before the context goes
};

TEST_F(TransportTest, ANewTransportIsIdle) {
  EXPECT_FALSE(transport_.listening());
  EXPECT_FALSE(transport_.local_addr().has_value());
  EXPECT_FALSE(transport_.listener_address().has_value());
  transport_.stop();  // stopping an idle transport changes nothing
  EXPECT_FALSE(transport_.listening());
  EXPECT_FALSE(transport_.local_addr().has_value());
}

TEST_F(TransportTest, ListensUntilStopWithoutAcceptingOrSending) {
  testing::LogCapture logs;
  ASSERT_TRUE(start("127.0.0.1:0").has_value());
  // Exactly one event is logged, and it names the listen text as typed, port 0 included.
  EXPECT_EQ((std::vector<testing::LogEvent>{{"INFO", "qorva::netstack::transport",
                                             "QORVA transport listening on 127.0.0.1:0"}}),
            logs.events());

  EXPECT_TRUE(transport_.listening());
  // The address as typed, port 0 included; the listener has the real port.
  EXPECT_EQ(parse("127.0.0.1:0"), transport_.local_addr());
  const auto bound = transport_.listener_address();
  ASSERT_TRUE(bound.has_value());
  EXPECT_NE(0, bound->port);

  // The operating system completes the connection; nothing is ever sent.
  const Fd client = connect_to(*bound);
  ASSERT_GE(client.get(), 0) << std::strerror(errno);
  // No data and no close within 100 ms shows that the transport neither writes to nor closes a
  // connection it never accepts.
  EXPECT_FALSE(readable_within(client, 100));

  transport_.stop();
  EXPECT_FALSE(transport_.listening());
  EXPECT_FALSE(transport_.listener_address().has_value());
  EXPECT_EQ(parse("127.0.0.1:0"), transport_.local_addr());
  // The waiting connection is dropped and new ones are refused.
  ASSERT_TRUE(readable_within(client, 5000));
  char byte;
  EXPECT_LE(recv(client.get(), &byte, 1, 0), 0);
  EXPECT_LT(connect_to(*bound).get(), 0);
  EXPECT_EQ(ECONNREFUSED, errno);
}

TEST_F(TransportTest, ASecondStartReplacesTheListener) {
  ASSERT_TRUE(start("127.0.0.1:0").has_value());
  const auto first = transport_.listener_address().value();

  ASSERT_TRUE(start("127.0.0.1:0").has_value());
  const auto second = transport_.listener_address().value();
  // The first listener is closed only after the second one is bound, so both are open at bind time
  // and the system must choose a different port.
  EXPECT_NE(first.port, second.port);
  EXPECT_TRUE(transport_.listening());

  EXPECT_LT(connect_to(first).get(), 0);
  EXPECT_GE(connect_to(second).get(), 0);
}

TEST_F(TransportTest, BindsIpv6Loopback) {
  if (!ipv6_loopback_available())
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(start("[::1]:0").has_value());
  const auto bound = transport_.listener_address().value();
  EXPECT_EQ(SocketAddress::Family::v6, bound.family);
  EXPECT_EQ(parse("[::1]:0").address, bound.address);
  EXPECT_GE(connect_to(bound).get(), 0);
}

TEST_F(TransportTest, FailuresLeaveTheTransportUnchanged) {
  // Another socket listens on a port; binding it again is refused.
  Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  auto storage = to_sockaddr(parse("127.0.0.1:0"), length);
  ASSERT_EQ(0, ::bind(other.get(), reinterpret_cast<const sockaddr*>(&storage), length));
  ASSERT_EQ(0, ::listen(other.get(), 1));
  ASSERT_EQ(0, getsockname(other.get(), reinterpret_cast<sockaddr*>(&storage), &length));
  const auto taken =
      fmt::format("127.0.0.1:{}", ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port));

  testing::LogCapture logs;
  struct Case {
    std::string listen;
    std::string error;
  } cases[] = {
      {taken, "Address already in use"},
      {"localhost:8080", "invalid socket address syntax"},
      // Not an address of this host.
      {"192.0.2.1:0", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const auto idle = start(c.listen);
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(c.error, idle.error().message());
    EXPECT_FALSE(transport_.listening());
    EXPECT_FALSE(transport_.local_addr().has_value());
  }

  // Second pass with a listener open: because start commits only on success, each failure keeps
  // the listener, its port and the earlier local_addr, and the final connect shows the socket
  // still takes connections.
  ASSERT_TRUE(start("127.0.0.1:0").has_value());
  const auto bound = transport_.listener_address().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_FALSE(start(c.listen).has_value());
    EXPECT_TRUE(transport_.listening());
    EXPECT_EQ(parse("127.0.0.1:0"), transport_.local_addr());
    EXPECT_EQ(bound, transport_.listener_address());
  }
  EXPECT_GE(connect_to(bound).get(), 0);
  // Only the successful start logged.
  EXPECT_EQ(1u, logs.events().size());
}

TEST_F(TransportTest, TheListeningSocketIsClosedOnExec) {
  ASSERT_TRUE(start("127.0.0.1:0").has_value());
  const auto port = transport_.listener_address().value().port;
  // Find our listening descriptor among the process's sockets by its port.
  int found = 0;
  // Scans descriptors 0 to 1023. getsockname fails on anything that is not a socket, and the
  // family, port and SO_ACCEPTCONN checks keep only the transport's IPv4 listener, which must turn
  // up exactly once with FD_CLOEXEC and SO_REUSEADDR set.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
      continue;
    if (storage.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port) != port)
      continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening)
      continue;
    ++found;
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int reuse = 0;
    socklen_t reuse_length = sizeof reuse;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &reuse_length));
    EXPECT_NE(0, reuse);
  }
  EXPECT_EQ(1, found);
}

}  // namespace
}  // namespace qorva::netstack::transport
