// DNS services on loopback for tests: a real authoritative server (Knot DNS)
// whose zones a test describes and may change while it runs, and a UDP port
// that takes queries and never answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qorva::testing {

struct DnsZone {
  std::string origin;  // "qorva.test." (the final dot may be left out)
  // Zone-file lines after the SOA and NS records that the server writes
  // itself, with names relative to the origin ($TTL is 60), for example
  //   _qorva.alice  TXT  "qorva-verify=..."  "second string"
  std::string records;
  // false: the zone file is written unreadable, so the server keeps the zone
  // configured but cannot load it and answers SERVFAIL for every name in it.
  bool loadable = true;
};

// knotd, started on 127.0.0.1 at a free high port (UDP and TCP) with its
// configuration, zone files, database and control socket in a temporary
// directory. It answers only for its zones: REFUSED for any other name.
// Throws std::runtime_error, with the server's log, when it cannot be
// started or changed.
class DnsServer {
 public:
  // The eight domain-suffix zones, empty: io, com, org, net, dev, app, tech,
  // today. Records can be added below them with add_txt.
  static std::vector<DnsZone> domain_suffix_zones();

  // Returns once the server answers for each loadable zone.
  explicit DnsServer(std::vector<DnsZone> zones = domain_suffix_zones());
  // Stops the server and waits for it to exit.
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the value QORVA_DNS_SERVERS takes to use this server.
  std::string servers() const;

  // Publishes one TXT record at `owner`, an absolute name (the final dot may
  // be left out) inside one of the zones, with `strings` as its
  // character-strings; each may hold any bytes, up to 255 of them. Records
  // already at the name stay. The record is served when this returns.
  void add_txt(const std::string& owner, const std::vector<std::string>& strings);

  // The server's log so far, for failure messages.
  std::string log() const;

 private:
  bool start();  // false when knotd exits or stays silent
  void stop();
  void control(const std::vector<std::string>& command);

  TempDir dir_;
  std::vector<DnsZone> zones_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A UDP socket on a free loopback port (127.0.0.1, or ::1) that receives DNS
// queries and never answers them: a resolver service that has gone silent.
// Nothing listens on TCP at that port.
class SilentDnsPort {
 public:
  explicit SilentDnsPort(bool ipv6 = false);
  ~SilentDnsPort();
  SilentDnsPort(const SilentDnsPort&) = delete;
  SilentDnsPort& operator=(const SilentDnsPort&) = delete;

  // "127.0.0.1:PORT" or "[::1]:PORT", an entry for QORVA_DNS_SERVERS.
  std::string servers() const;

  // The datagrams that have arrived since the last call; they are consumed.
  int take_datagrams();

 private:
  int fd_ = -1;
  bool ipv6_ = false;
  std::uint16_t port_ = 0;
};

// A loopback UDP port on which nothing listens: queries sent there are
// refused by the system at once. "127.0.0.1:PORT" for QORVA_DNS_SERVERS.
std::string closed_dns_port();

}  // namespace qorva::testing
