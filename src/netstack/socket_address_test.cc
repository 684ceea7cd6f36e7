/*
 * Checks SocketAddress::parse and to_string against tables of literals. Each accepted literal must
 * parse to the expected family and port and print back as its canonical text. Every rejected one
 * must fail with one shared message. One test pins the byte layout of the parsed address.
 */
#include "netstack/socket_address.h"

#include <gtest/gtest.h>

namespace qorva::netstack::socket_address {
namespace {

// The canonical column shows how to_string normalizes IPv6 text: hex is lowered, leading zeros in
// a group are dropped and a run of zero groups is compressed, so "2001:DB8:0:0:0:0:0:1" prints as
// "2001:db8::1". A single zero group is written out, as in "1:2:3:4:5:6:7:0".
TEST(SocketAddressTest, AcceptedLiterals) {
  struct Case {
    const char* text;
    const char* canonical;
    SocketAddress::Family family;
    std::uint16_t port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080", SocketAddress::Family::v4, 8080},
      {"127.0.0.1:0", "127.0.0.1:0", SocketAddress::Family::v4, 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", SocketAddress::Family::v4, 65535},
      {"10.0.0.1:1", "10.0.0.1:1", SocketAddress::Family::v4, 1},
      // Leading zeros in the port are plain decimal.
      {"127.0.0.1:08080", "127.0.0.1:8080", SocketAddress::Family::v4, 8080},
      {"127.0.0.1:000000000000000065535", "127.0.0.1:65535", SocketAddress::Family::v4, 65535},
      {"[::1]:8080", "[::1]:8080", SocketAddress::Family::v6, 8080},
      {"[::]:0", "[::]:0", SocketAddress::Family::v6, 0},
      {"[fe80::1]:9000", "[fe80::1]:9000", SocketAddress::Family::v6, 9000},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443", SocketAddress::Family::v6, 443},
      {"[0001:0002:0003:0004:0005:0006:0007:0008]:1", "[1:2:3:4:5:6:7:8]:1",
       SocketAddress::Family::v6, 1},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", SocketAddress::Family::v6, 80},
      {"[1:2:3:4:5:6:7::]:80", "[1:2:3:4:5:6:7:0]:80", SocketAddress::Family::v6, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = SocketAddress::parse(c.text);
    // ASSERT ends this case on a failed parse, so the dereferences below only run on a value; the
    // streamed error text is built only when the assertion fails.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(c.family, parsed->family);
    EXPECT_EQ(c.port, parsed->port);
    EXPECT_EQ(c.canonical, parsed->to_string());
  }
}

// For "2001:db8::ff" the eight groups are 2001, db8, five zero groups and 00ff, which gives 0x20
// 0x01 0x0d 0xb8, then eleven zero bytes, then 0xff. An IPv4 address fills only the first four
// bytes.
TEST(SocketAddressTest, AddressBytesAreInNetworkOrder) {
  const auto v4 = SocketAddress::parse("192.168.1.20:80");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ((std::array<std::uint8_t, 16>{192, 168, 1, 20}), v4->address);

  const auto v6 = SocketAddress::parse("[2001:db8::ff]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(
      (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}),
      v6->address);
}

TEST(SocketAddressTest, RejectedLiterals) {
  using namespace std::string_view_literals;
  // The cases with an embedded NUL use the sv suffix, so the view's length counts the NUL and what
  // follows it; built from a plain C string they would end at the NUL and test a different
  // literal.
  const std::string_view cases[] = {
      // Empty and missing parts.
      "",
      ":",
      ":80",
      "127.0.0.1",
      "127.0.0.1:",
      "8080",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "1..3.4:80",
      ".1.2.3:80",
      "1.2.3.4.:80",
      // Out of range.
      "1.2.3.4:70000",
      "1.2.3.4:65536",
      "256.0.0.1:80",
      "1.2.3.4:99999999999999999999",
      // Leading zeros in an octet (octal to some readers).
      "010.0.0.1:80",
      "127.0.0.01:80",
      "00.0.0.0:80",
      // Signs and other number forms.
      "1.2.3.4:+80",
      "1.2.3.4:-1",
      "1.2.3.4:0x50",
      "1.2.3.4:8e1",
      "+1.2.3.4:80",
      "0x7f.0.0.1:80",
      "2130706433:80",
      // Host names, no lookup.
      "localhost:8080",
      "example.com:80",
      "[localhost]:80",
      // Spaces and trailing junk.
      " 127.0.0.1:80",
      "127.0.0.1:80 ",
      "127.0.0.1 :80",
      "127.0.0.1: 80",
      "127.0.0.1:80\n",
      "127.0.0.1:80x",
      "127.0.0.1:80:90",
      "127.0.0.1::80",
      // IPv6 without brackets, without a port, or with extras.
      "::1:80",
      "::1",
      "[::1]",
      "[::1]:",
      "[::1]80",
      "[::1]:80]",
      "[[::1]]:80",
      "[::1:80",
      "::1]:80",
      "[]:80",
      "[::1] :80",
      "[ ::1]:80",
      // IPv4 in brackets, malformed IPv6.
      "[127.0.0.1]:80",
      "[1::2::3]:80",
      "[12345::1]:80",
      "[1:2:3:4:5:6:7:8:9]:80",
      "[:1]:80",
      "[::ffff:127.0.0.01]:80",
      "[g::1]:80",
      // Zone ids.
      "[fe80::1%eth0]:80",
      "[fe80::1%1]:80",
      "[fe80::1%25eth0]:80",
      // A NUL inside the text, where a C parser would stop reading.
      "127.0.0.1\0:80"sv,
      "127.0.0.1:80\0"sv,
      "[::1\0]:80"sv,
      "[::1\0junk]:80"sv,
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = SocketAddress::parse(text);
    // The streamed text is evaluated only when the assertion fails, which is when parse wrongly
    // succeeded, so dereferencing parsed there is valid and shows what it produced.
    ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
    EXPECT_EQ("invalid socket address syntax", parsed.error().message());
  }
}

}  // namespace
}  // namespace qorva::netstack::socket_address
