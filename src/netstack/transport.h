// The node's TCP transport: one listening socket, bound from the listen text
// and held open until stop. Nothing accepts on it; the operating system
// completes incoming connections up to the backlog and they wait there.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "netstack/socket_address.h"

namespace qorva::netstack::transport {

using socket_address::SocketAddress;

class QORVATransport {
 public:
  // Idle: no listener, no address, not listening.
  QORVATransport();
  ~QORVATransport();  // closes a listener that is still open
  QORVATransport(QORVATransport&&) noexcept;
  QORVATransport& operator=(QORVATransport&&) noexcept;
  QORVATransport(const QORVATransport&) = delete;
  QORVATransport& operator=(const QORVATransport&) = delete;

  // Parses `listen` as a socket-address literal and binds a listener to it on
  // the calling coroutine's executor (SO_REUSEADDR, backlog 128,
  // close-on-exec). A listener already open is replaced and its socket
  // closed. Fails with "invalid socket address syntax" or the operating
  // system's text for the failed step; on failure the transport is unchanged.
  // Completes without suspending.
  asio::awaitable<Status> start(std::string listen);

  // Closes the listener if there is one. `local_addr` is kept.
  void stop();

  bool listening() const { return listening_; }

  // The address parsed at the last successful start, as typed: port 0 stays 0.
  const std::optional<SocketAddress>& local_addr() const { return local_addr_; }

  // Where the open listener is actually bound (the port the system chose for
  // port 0); absent when there is no listener.
  std::optional<SocketAddress> listener_address() const;

 private:
  struct Listener;  // the Asio acceptor, kept out of this header

  std::unique_ptr<Listener> listener_;
  std::optional<SocketAddress> local_addr_;
  bool listening_ = false;
};

}  // namespace qorva::netstack::transport
