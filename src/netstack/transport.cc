/*
 * Opens the transport's single listening socket. start parses the listen text, turns it into an
 * Asio endpoint, creates the socket itself and wraps it in a heap-held acceptor, then sets
 * options, binds and listens. It commits listening_, local_addr_ and listener_ only after every
 * step succeeds. stop drops the acceptor, and listener_address reads the bound endpoint back into
 * a SocketAddress.
 */
#include "netstack/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"

namespace qorva::netstack::transport {
namespace {

constexpr int kBacklog = 128;

// The copy length comes from the Asio byte type: 4 bytes from the front of the array for IPv4, all
// 16 for IPv6; the port passes across in host order.
asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::v4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.address.data(), bytes.size());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), address.address.data(), bytes.size());
  return {asio::ip::address_v6(bytes), address.port};
}

// The family stays at its default v4 unless the endpoint is IPv6, and an IPv4 address fills only
// the first 4 bytes, leaving the other 12 at zero.
SocketAddress from_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(address.address.data(), bytes.data(), bytes.size());
  } else {
    address.family = SocketAddress::Family::v6;
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::memcpy(address.address.data(), bytes.data(), bytes.size());
  }
  return address;
}

}  // namespace

struct QORVATransport::Listener {
  explicit Listener(const asio::any_io_executor& executor) : acceptor(executor) {}
  asio::ip::tcp::acceptor acceptor;
};

// These are defaulted here, where Listener is a complete type, so the unique_ptr<Listener> member
// can be destroyed.
QORVATransport::QORVATransport() = default;
QORVATransport::~QORVATransport() = default;
QORVATransport::QORVATransport(QORVATransport&&) noexcept = default;
QORVATransport& QORVATransport::operator=(QORVATransport&&) noexcept = default;

asio::awaitable<Status> QORVATransport::start(std::string listen) {
  const auto address = SocketAddress::parse(listen);
  if (!address)
    co_return std::unexpected(address.error());
  const auto endpoint = to_endpoint(*address);

  // Asio opens sockets without close-on-exec, and setting it afterwards races
  // with a fork elsewhere in the process; the socket is made here with the
  // flag and handed to the acceptor, which registers it with the reactor.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0)
    co_return fail(std::error_code(errno, std::system_category()).message());

  auto listener = std::make_unique<Listener>(co_await asio::this_coro::executor);
  auto& acceptor = listener->acceptor;
  std::error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  // A failed assign leaves the descriptor unowned by the acceptor, so it is closed by hand.
  if (ec) {
    ::close(fd);
    co_return fail(ec.message());
  }
  // From here on the acceptor owns the socket; dropping `listener` on an
  // error closes it.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Each step runs only if the one before succeeded, so ec carries the first failure; returning
  // then destroys the local listener and its socket, and the transport's fields are left as they
  // were.
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(kBacklog, ec);
  if (ec)
    co_return fail(ec.message());

  // The state is committed only here, so a failed start leaves an earlier listener and its address
  // in place.
  listening_ = true;
  local_addr_ = *address;
  listener_ = std::move(listener);  // the old listener, if any, closes here
  log::info(log::Target::transport, "QORVA transport listening on {}", listen);
  co_return Status{};
}

void QORVATransport::stop() {
  listener_.reset();
  listening_ = false;
}

std::optional<SocketAddress> QORVATransport::listener_address() const {
  if (listener_ == nullptr)
    return std::nullopt;
  std::error_code ec;
  const auto endpoint = listener_->acceptor.local_endpoint(ec);
  if (ec)
    return std::nullopt;
  return from_endpoint(endpoint);
}

}  // namespace qorva::netstack::transport
