#include "netstack/socket_address.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>

namespace qorva::netstack::socket_address {
namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits only, at least one, value at most 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || !std::ranges::all_of(text, is_digit))
    return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// inet_pton is strict on its own: four dotted decimal octets without leading
// zeros for IPv4, and for IPv6 hex groups of at most four digits with one
// "::" at most, no zone id. It reads up to the first NUL, so a text with one
// inside would be cut short there and must be refused first.
bool parse_address(int family, std::string_view text, std::uint8_t* out) {
  if (text.find('\0') != std::string_view::npos)
    return false;
  const std::string copy(text);
  return inet_pton(family, copy.c_str(), out) == 1;
}

}  // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress result;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
      return fail(std::string(kSyntaxError));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    result.family = Family::v6;
    if (!parse_address(AF_INET6, host, result.address.data()))
      return fail(std::string(kSyntaxError));
  } else {
    // An unbracketed IPv6 address has several colons; it cannot be told apart
    // from its port and is refused along with every other extra colon.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return fail(std::string(kSyntaxError));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    result.family = Family::v4;
    if (!parse_address(AF_INET, host, result.address.data()))
      return fail(std::string(kSyntaxError));
  }
  if (!parse_port(port, result.port))
    return fail(std::string(kSyntaxError));
  return result;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == Family::v4) {
    inet_ntop(AF_INET, address.data(), text, sizeof text);
    return fmt::format("{}:{}", text, port);
  }
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, port);
}

}  // namespace qorva::netstack::socket_address
