#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qorva::testing {

std::uint16_t free_port() {
  // The system picks a free TCP port; the UDP one of the same number may be
  // taken, and then another is tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    std::uint16_t port = 0;
    if (bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &size) == 0 &&
        bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      port = ntohs(addr.sin_port);
    close(tcp);
    close(udp);
    if (port != 0)
      return port;
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

}  // namespace qorva::testing
