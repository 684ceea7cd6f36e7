// Socket-address literals: the text a user types for a listen address.
//
// Accepted forms are `IPv4:port` (0.0.0.0:8080) and `[IPv6]:port`
// ([::1]:8080), and nothing else: no host names, no spaces anywhere, no zone
// ids (fe80::1%eth0), no bare IPv6 without brackets, no missing port.
// IPv4 octets are plain decimal without leading zeros, because "010" reads as
// octal 8 to some resolvers and as 10 to others; IPv6 follows the usual text
// form (RFC 4291, with an embedded IPv4 tail allowed). The port is 0 to 65535
// in decimal digits only (no sign); leading zeros in the port are accepted,
// since no convention reads a port as octal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qorva::netstack::socket_address {

struct SocketAddress {
  enum class Family { v4, v6 };

  Family family = Family::v4;
  // Network byte order; an IPv4 address uses the first 4 bytes, the rest are 0.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  // Fails with "invalid socket address syntax" for anything but the forms above.
  static Result<SocketAddress> parse(std::string_view text);

  // The canonical text: 127.0.0.1:80, [::1]:80 (IPv6 compressed as inet_ntop does).
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace qorva::netstack::socket_address
