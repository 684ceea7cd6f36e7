/*
 * Runs a knotd DNS server as a child process inside a private temporary directory, for tests that
 * need real DNS answers on loopback. The constructor writes one numbered zone file per zone plus a
 * config pointing knotd at them, then retries start on a new port until every loadable zone
 * answers an SOA probe; the destructor stops the child. add_txt edits the innermost zone holding a
 * name through knotc transactions over the control socket and waits until the record is served.
 * SilentDnsPort binds a loopback UDP socket that never answers and only counts what arrives.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"
#include "support/process.h"

namespace qorva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both knot binaries are run from these fixed paths; the type numbers are the standard DNS codes
// for SOA and TXT questions.
constexpr const char* kKnotd = "/usr/sbin/knotd";
constexpr const char* kKnotc = "/usr/sbin/knotc";
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kTypeTxt = 16;

// errno must still hold the failing call's value, so this is built right after that call.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Makes a name fully qualified so it compares equal to zone origins, e.g. "io" becomes "io." while
// "io." stays as it is.
std::string absolute(std::string name) {
  if (!name.ends_with('.'))
    name += '.';
  return name;
}

// Holds only what the waits need: the response code, the answer count and the truncation bit.
struct ProbeAnswer {
  int rcode = 0;
  int answers = 0;
  bool truncated = false;
};

// Asks 127.0.0.1:port one question over UDP, without recursion; nullopt when
// no answer comes within 200 ms.
std::optional<ProbeAnswer> probe(std::uint16_t port, const std::string& name, std::uint16_t type) {
  // Shared across calls; a fresh ID per query lets replies to earlier probes on a reused port be
  // skipped.
  static std::mt19937 random{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(random());
  // Header: the ID, flags all clear (so recursion is not asked for), one question and no other
  // records.
  std::string query = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream labels(name);
  // Empty labels are skipped, so a trailing dot adds nothing; "a.io." encodes as length 1 "a",
  // length 2 "io", then the root byte below.
  for (std::string label; std::getline(labels, label, '.');) {
    if (label.empty())
      continue;
    query += static_cast<char>(label.size());
    query += label;
  }
  // Root terminator, the question type in network order, and class IN (1).
  query += {0, static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<ProbeAnswer> result;
  // Connecting the UDP socket makes an ICMP refusal show up as a recv error instead of silence.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    const auto deadline = Clock::now() + 200ms;
    while (!result) {
      // Recomputed each pass so ignored replies cannot stretch the 200 ms deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      unsigned char reply[4096];
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n < 0)
        break;  // refused: nothing listens yet
      // Shorter than a 12-byte header, or carrying another query's ID, is dropped and waiting goes
      // on.
      if (n < 12 || reply[0] != (id >> 8) || reply[1] != (id & 0xff))
        continue;
      result = ProbeAnswer{reply[3] & 0x0f, (reply[6] << 8) | reply[7], (reply[2] & 0x02) != 0};
    }
  }
  close(fd);
  return result;
}

// A character-string in zone-file syntax: quoted, with quotes, backslashes
// and every byte outside printable ASCII escaped as \DDD.
std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      // The largest byte, 255, gives "\255": four characters plus the terminator fill the buffer
      // exactly.
      std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace

// One loadable zone with no extra records for each listed suffix.
std::vector<DnsZone> DnsServer::domain_suffix_zones() {
  std::vector<DnsZone> zones;
  for (const char* suffix : {"io", "com", "org", "net", "dev", "app", "tech", "today"})
    zones.push_back(DnsZone{suffix, "", true});
  return zones;
}

// Origins are made absolute first, since the config, the probes and add_txt's suffix match all use
// them as stored.
DnsServer::DnsServer(std::vector<DnsZone> zones) : zones_(std::move(zones)) {
  for (auto& zone : zones_)
    zone.origin = absolute(zone.origin);
  std::filesystem::create_directories(dir_.path() / "run");
  std::filesystem::create_directories(dir_.path() / "db");
  for (std::size_t i = 0; i < zones_.size(); ++i) {
    const auto& zone = zones_[i];
    std::string text;
    if (zone.loadable) {
      // A loadable zone gets a placeholder SOA and NS ahead of the caller's records; the other
      // kind gets text knotd cannot parse.
      text = "$ORIGIN " + zone.origin + "\n$TTL 60\n" +
             "@ SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 60\n" + "@ NS ns.invalid.\n" +
             zone.records + "\n";
    } else {
      text = "this is not a zone file (\n";
    }
    dir_.write("zones/" + std::to_string(i) + ".zone", text);
  }

  // A port found free may be taken again before knotd binds it; try anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start())
      return;
    stop();
  }
  // Reached after three failed starts; the log collected over all of them is in the message.
  throw std::runtime_error("knotd did not start:\n" + log());
}

DnsServer::~DnsServer() {
  stop();
}

std::string DnsServer::servers() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string DnsServer::log() const {
  return dir_.read("knotd.log");
}

bool DnsServer::start() {
  // A new port each time, so a retry does not repeat a clash.
  port_ = free_port();
  const std::string dir = dir_.path().string();
  // Changes made through knotc are never written back to the zone files, and knotd logs to stderr,
  // which the child sends to knotd.log.
  std::string config =
      "server:\n"
      "    rundir: \"" +
      dir +
      "/run\"\n"
      "    listen: 127.0.0.1@" +
      std::to_string(port_) +
      "\n"
      "    udp-workers: 1\n"
      "    tcp-workers: 1\n"
      "    background-workers: 1\n"
      "database:\n"
      "    storage: \"" +
      dir +
      "/db\"\n"
      "control:\n"
      "    listen: \"" +
      dir +
      "/run/knot.sock\"\n"
      "log:\n"
      "  - target: stderr\n"
      "    any: info\n"
      "template:\n"
      "  - id: default\n"
      "    zonefile-sync: -1\n"
      "    zonefile-load: whole\n"
      "    journal-content: none\n"
      "    semantic-checks: off\n"
      "zone:\n";
  for (std::size_t i = 0; i < zones_.size(); ++i)
    config += "  - domain: \"" + zones_[i].origin + "\"\n    file: \"" + dir + "/zones/" +
              std::to_string(i) + ".zone\"\n";
  const auto config_path = dir_.write("knot.conf", config).string();
  const auto log_path = (dir_.path() / "knotd.log").string();

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv = {const_cast<char*>(kKnotd), const_cast<char*>("-c"),
                             const_cast<char*>(config_path.c_str()), nullptr};
  pid_ = fork();
  if (pid_ < 0)
    throw system_error("fork");
  if (pid_ == 0) {
    // Opened for append, so output from every attempt stays in the one log that log() returns.
    const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // Exit status 127 marks a child that could not set up or exec; the parent sees it exit and
    // start returns false.
    if (out < 0 || in < 0)
      _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(kKnotd, argv.data());
    _exit(127);
  }

  // Pointers into zones_ stay valid because the vector is not resized after the constructor.
  std::vector<const DnsZone*> waiting;
  for (const auto& zone : zones_)
    if (zone.loadable)
      waiting.push_back(&zone);
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    // A child that exited, for example after failing to bind, is reaped here; the constructor's
    // stop then has nothing to kill.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // A zone counts as loaded once its SOA question gets NOERROR with at least one answer.
    std::erase_if(waiting, [this](const DnsZone* zone) {
      const auto answer = probe(port_, zone->origin, kTypeSoa);
      return answer && answer->rcode == 0 && answer->answers > 0;
    });
    // The last probe also covers a server without a loadable zone.
    if (waiting.empty() && probe(port_, "invalid.", kTypeSoa))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  // On timeout the child may still run; the caller's stop ends it.
  return false;
}

void DnsServer::stop() {
  if (pid_ <= 0)
    return;
  // SIGTERM first, then polling up to 5 s before SIGKILL and a blocking wait.
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void DnsServer::control(const std::vector<std::string>& command) {
  ProcessOptions options;
  // Talks to the control socket named in the config, with a 5 s knotc timeout.
  options.args = {kKnotc, "-s", (dir_.path() / "run" / "knot.sock").string(), "-t", "5"};
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.timeout = 10s;
  const auto result = run_process(options);
  if (result.exit_code != 0) {
    std::string line;
    for (const auto& part : command)
      line += " " + part;
    throw std::runtime_error("knotc" + line + " failed: " + result.out + result.err + "\n" + log());
  }
}

void DnsServer::add_txt(const std::string& owner, const std::vector<std::string>& strings) {
  const std::string name = absolute(owner);
  const DnsZone* zone = nullptr;
  // The longest matching origin wins: for "a.b.io." with zones "io." and "b.io.", "b.io." is
  // edited; "." matches every name.
  for (const auto& candidate : zones_) {
    const bool inside = name == candidate.origin ||
                        (candidate.origin == "." || name.ends_with("." + candidate.origin));
    if (inside && (zone == nullptr || candidate.origin.size() > zone->origin.size()))
      zone = &candidate;
  }
  if (zone == nullptr)
    throw std::runtime_error("no zone holds " + name);

  // Each string becomes one quoted character-string of the TXT record, with TTL 60.
  std::vector<std::string> set = {"zone-set", zone->origin, name, "60", "TXT"};
  for (const auto& s : strings)
    set.push_back(quoted(s));
  // Set and commit run inside a transaction; on failure it is aborted where possible, and an abort
  // failure is swallowed so the first error is rethrown.
  control({"zone-begin", zone->origin});
  try {
    control(set);
    control({"zone-commit", zone->origin});
  } catch (...) {
    try {
      control({"zone-abort", zone->origin});
    } catch (...) {
    }
    throw;
  }

  const auto deadline = Clock::now() + 5s;
  for (;;) {
    const auto answer = probe(port_, name, kTypeTxt);
    // A truncated reply also counts as served, since a large record set may not fit in a UDP
    // answer.
    if (answer && answer->rcode == 0 && (answer->answers > 0 || answer->truncated))
      return;
    if (Clock::now() >= deadline)
      throw std::runtime_error("TXT record at " + name + " not served");
    std::this_thread::sleep_for(10ms);
  }
}

SilentDnsPort::SilentDnsPort(bool ipv6) : ipv6_(ipv6) {
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw system_error("socket");
  // The port stays zero, so the kernel picks one, and getsockname reads it back.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (ipv6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    size = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *addr;
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    close(fd_);
    throw system_error("bind");
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

SilentDnsPort::~SilentDnsPort() {
  close(fd_);
}

std::string SilentDnsPort::servers() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

int SilentDnsPort::take_datagrams() {
  int count = 0;
  char buffer[4096];
  // Drains without blocking and counts the datagrams waiting; the first error, such as an empty
  // queue, ends the loop.
  while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
    ++count;
  return count;
}

std::string closed_dns_port() {
  return "127.0.0.1:" + std::to_string(free_port());
}

}  // namespace qorva::testing
