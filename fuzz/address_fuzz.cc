// Listen texts in: an address or "invalid socket address syntax", never a
// crash. An accepted address's canonical text parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netstack/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qorva::netstack::socket_address::SocketAddress;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = SocketAddress::parse(text);
  if (!parsed) {
    if (parsed.error().message() != "invalid socket address syntax")
      std::abort();
    return 0;
  }
  const auto again = SocketAddress::parse(parsed->to_string());
  if (!again || *again != *parsed)
    std::abort();
  return 0;
}
