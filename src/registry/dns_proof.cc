// DNS ownership proof.
//
// A challenge is a random token with a lifetime of one hour. The verifier
// asks a recursive resolver service for the TXT records of "_qorva.<domain>"
// through c-ares, driven synchronously on the calling thread: the query is
// issued, then a poll loop over the channel's sockets runs until the answer
// callback has fired. Nothing is shared with other threads, so the lookup
// works the same from a plain thread and from a worker of the program's
// asynchronous runtime.
//
// c-ares doubles its timeout on every pass through the server list, and with
// four servers and two tries a silent service would hold the user for two
// minutes. So c-ares makes one try, and this file bounds each request by the
// timeout itself and issues an unanswered request once more; with rotation
// on, the second request starts at the next server.
#include "registry/dns_proof.h"

#include <ares.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/log.h"
#include "common/node_id.h"
#include "common/utf8.h"
#include "crypto/random.h"
#include "netstack/socket_address.h"

namespace qorva::registry::dns_proof {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::uint64_t kChallengeLifetimeSeconds = 3600;
constexpr std::size_t kTokenBytes = 32;

constexpr std::string_view kDefaultServers =
    "8.8.8.8:53,8.8.4.4:53,[2001:4860:4860::8888]:53,[2001:4860:4860::8844]:53";
constexpr milliseconds kDefaultTimeout{10000};
constexpr milliseconds kMaxTimeout{3600000};

// Requests per lookup: the first one and one more when it went unanswered.
constexpr int kRequestsPerLookup = 2;

constexpr int kClassIn = 1;
constexpr int kTypeTxt = 16;

constexpr int kExitUnrecoverable = 101;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One QORVA_DNS_SERVERS entry in the form c-ares takes, port included: a
// socket address with a port other than 0, or an IPv4 address alone, which
// stands for port 53.
Result<std::string> parse_server(std::string_view entry) {
  using netstack::socket_address::SocketAddress;
  const bool bare_ipv4 = !entry.starts_with('[') && entry.find(':') == std::string_view::npos;
  const auto address =
      SocketAddress::parse(bare_ipv4 ? std::string(entry) + ":53" : std::string(entry));
  if (!address || address->port == 0)
    return fail(fmt::format(
        "QORVA_DNS_SERVERS entry '{}' is not an IPv4 address, IPv4:port or [IPv6]:port", entry));
  return address->to_string();
}

// Each character-string of each TXT record, in the order of the answer.
// `records` holds one entry per TXT record, also for a record without any
// character-string (RDLENGTH 0), and is empty when the answer holds none.
struct TxtAnswer {
  int status = ARES_SUCCESS;
  std::vector<std::vector<std::string>> records;
};

// The position after the domain name that starts at `at`, or nullopt when
// the name runs past the message. A compression pointer ends the name.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> message, std::size_t at) {
  while (at < message.size()) {
    const std::uint8_t length = message[at];
    if (length == 0)
      return at + 1;
    if ((length & 0xC0) == 0xC0)
      return at + 2 <= message.size() ? std::optional(at + 2) : std::nullopt;
    if ((length & 0xC0) != 0)
      return std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

// The number of TXT records of class IN in the answer section, counted as
// c-ares picks them (by type and class); records past a part of the message
// that does not parse are not counted.
std::size_t count_txt_records(std::span<const std::uint8_t> message) {
  constexpr std::size_t kHeaderBytes = 12;
  if (message.size() < kHeaderBytes)
    return 0;
  const auto u16 = [&](std::size_t at) { return message[at] << 8 | message[at + 1]; };
  const int questions = u16(4);
  const int answers = u16(6);
  std::size_t at = kHeaderBytes;
  for (int i = 0; i < questions; ++i) {
    const auto next = skip_name(message, at);
    if (!next || *next + 4 > message.size())
      return 0;
    at = *next + 4;  // type, class
  }
  std::size_t count = 0;
  for (int i = 0; i < answers; ++i) {
    const auto next = skip_name(message, at);
    if (!next || *next + 10 > message.size())
      break;
    at = *next;
    if (u16(at) == kTypeTxt && u16(at + 2) == kClassIn)
      ++count;
    at += 10 + static_cast<std::size_t>(u16(at + 8));  // type, class, TTL, RDLENGTH, then the data
  }
  return count;
}

// The TXT records of a DNS answer, each as its character-strings.
TxtAnswer parse_txt(std::span<const std::uint8_t> message) {
  TxtAnswer result;
  ares_txt_ext* strings = nullptr;
  result.status =
      ares_parse_txt_reply_ext(message.data(), static_cast<int>(message.size()), &strings);
  if (result.status != ARES_SUCCESS)
    return result;
  for (const ares_txt_ext* s = strings; s != nullptr; s = s->next) {
    if (s->record_start != 0 || result.records.empty())
      result.records.emplace_back();
    // The length counts: a character-string may hold NUL bytes.
    result.records.back().emplace_back(reinterpret_cast<const char*>(s->txt), s->length);
  }
  ares_free_data(strings);
  // c-ares lists strings, not records, so a record without any string is
  // missing from its list; with no strings to compare, where such a record
  // stands among the others does not matter.
  result.records.resize(std::max(result.records.size(), count_txt_records(message)));
  return result;
}

// What a finished lookup says about the challenge.
DnsVerificationResult judge(const DnsChallenge& challenge, const TxtAnswer& answer) {
  const std::string expected = challenge.expected_txt_value();
  if (answer.status == ARES_SUCCESS && !answer.records.empty()) {
    for (const auto& record : answer.records) {
      for (const auto& bytes : record) {
        const std::string text = utf8::decode_lossy(bytes);
        log::debug(log::Target::dns_proof, "Found TXT record: {}", text);
        if (text == expected) {
          log::info(log::Target::dns_proof, "DNS verification successful for domain: {}",
                    challenge.domain);
          return Verified{};
        }
      }
    }
    log::warn(log::Target::dns_proof, "DNS TXT record found but token doesn't match for: {}",
              challenge.domain);
    return TokenMismatch{};
  }
  if (answer.status == ARES_SUCCESS || answer.status == ARES_ENOTFOUND ||
      answer.status == ARES_ENODATA) {
    log::debug(log::Target::dns_proof, "DNS TXT record not found for: {}", challenge.domain);
    return NotFound{};
  }
  const std::string reason = ares_strerror(answer.status);
  log::warn(log::Target::dns_proof, "DNS query failed for {}: {}", challenge.domain, reason);
  return QueryFailed{reason};
}

struct PendingQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* query = static_cast<PendingQuery*>(arg);
  query->done = true;
  query->status = status;
  if (status == ARES_SUCCESS && answer != nullptr && length > 0)
    query->answer.assign(answer, answer + length);
}

timeval to_timeval(steady_clock::duration duration) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

int to_poll_ms(const timeval& wait) {
  // Rounded up: waking a little early would only spin.
  return static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
}

Status library_ready() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS)
    return fail(ares_strerror(status));
  return {};
}

using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

Result<Channel> create_channel(const ResolverSettings& settings) {
  if (auto ready = library_ready(); !ready)
    return std::unexpected(ready.error());

  // Every setting that /etc/resolv.conf could supply is given here, which
  // keeps c-ares from reading that file. No search domains: the record name
  // is asked exactly as formed. Lookups "b": DNS only, never the hosts file.
  ares_options options{};
  options.flags = ARES_FLAG_NOCHECKRESP;  // SERVFAIL and REFUSED keep their own codes
  options.timeout = static_cast<int>(settings.timeout.count());
  options.tries = 1;
  options.ndots = 1;
  options.servers = nullptr;
  options.nservers = 0;
  options.domains = nullptr;
  options.ndomains = 0;
  char lookups[] = "b";
  options.lookups = lookups;
  options.sortlist = nullptr;
  options.nsort = 0;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST |
                   ARES_OPT_ROTATE;

  ares_channel raw = nullptr;
  if (const int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS) {
    if (raw != nullptr)
      ares_destroy(raw);
    return fail(ares_strerror(status));
  }
  Channel channel(raw, &ares_destroy);
  if (const int status = ares_set_servers_ports_csv(channel.get(), settings.servers.c_str());
      status != ARES_SUCCESS)
    return fail(ares_strerror(status));
  return channel;
}

[[noreturn]] void stop_program(const Error& cause) {
  console::err(fmt::format("Failed to create DNS resolver: {}", cause.diagnostic()));
  // Other threads of the runtime are still running: leave without running
  // static destructors under them. Everything written so far is flushed.
  std::fflush(nullptr);
  std::_Exit(kExitUnrecoverable);
}

bool worth_another_request(int status) {
  return status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED || status == ARES_ESERVFAIL;
}

}  // namespace

Result<DnsChallenge> DnsChallenge::create(std::string domain) {
  const auto now = unix_seconds();
  if (!now)
    return std::unexpected(now.error());

  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (auto filled = crypto::fill_random(bytes); !filled)
    return std::unexpected(std::move(filled.error()));

  DnsChallenge challenge;
  challenge.domain = std::move(domain);
  challenge.token = to_hex(bytes);
  challenge.created_at = *now;
  challenge.expires_at = *now + kChallengeLifetimeSeconds;
  return challenge;
}

std::string DnsChallenge::txt_record_name() const {
  return "_qorva." + domain;
}

std::string DnsChallenge::expected_txt_value() const {
  return "qorva-verify=" + token;
}

Result<ResolverSettings> ResolverSettings::parse(std::string_view servers,
                                                 std::string_view timeout_ms) {
  ResolverSettings settings;

  servers = trim(servers);
  if (servers.empty())
    servers = kDefaultServers;
  std::string list;
  while (true) {
    const auto comma = servers.find(',');
    auto server = parse_server(trim(servers.substr(0, comma)));
    if (!server)
      return std::unexpected(server.error());
    if (!list.empty())
      list += ',';
    list += *server;
    if (comma == std::string_view::npos)
      break;
    servers.remove_prefix(comma + 1);
  }
  settings.servers = std::move(list);

  timeout_ms = trim(timeout_ms);
  if (timeout_ms.empty()) {
    settings.timeout = kDefaultTimeout;
  } else {
    std::int64_t value = 0;
    const auto end = timeout_ms.data() + timeout_ms.size();
    const auto [last, error] = std::from_chars(timeout_ms.data(), end, value);
    if (error != std::errc() || last != end || value < 1 || value > kMaxTimeout.count())
      return fail(fmt::format(
          "QORVA_DNS_TIMEOUT_MS value '{}' is not a number of milliseconds from 1 to {}",
          timeout_ms, kMaxTimeout.count()));
    settings.timeout = milliseconds(value);
  }
  return settings;
}

Result<ResolverSettings> ResolverSettings::from_environment() {
  const char* servers = std::getenv("QORVA_DNS_SERVERS");
  const char* timeout = std::getenv("QORVA_DNS_TIMEOUT_MS");
  return parse(servers != nullptr ? servers : "", timeout != nullptr ? timeout : "");
}

struct DnsVerifier::Impl {
  Channel channel;
  milliseconds timeout;

  // One request, bounded by the timeout; ARES_ETIMEOUT when that passes.
  PendingQuery request(const std::string& name) {
    PendingQuery query;
    const auto deadline = steady_clock::now() + timeout;
    ares_query(channel.get(), name.c_str(), kClassIn, kTypeTxt, on_answer, &query);
    while (!query.done) {
      std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
      const int bits = ares_getsock(channel.get(), sockets.data(), ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i))
          events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i))
          events |= POLLOUT;
        if (events != 0)
          fds.push_back(pollfd{sockets[i], events, 0});
      }

      // The deadline is checked before c-ares handles its own timeouts: it
      // was set before the request went out, so it always passes first, and
      // an abandoned request never spills over to the next server.
      const auto now = steady_clock::now();
      if (now >= deadline) {
        ares_cancel(channel.get());  // runs on_answer with ARES_ECANCELLED
        query.status = ARES_ETIMEOUT;
        query.done = true;
        break;
      }
      timeval longest = to_timeval(deadline - now);
      timeval wait{};
      const int wait_ms = to_poll_ms(*ares_timeout(channel.get(), &longest, &wait));
      const int ready = poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0) {
        if (steady_clock::now() < deadline)
          ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const auto& fd : fds) {
        if (query.done)
          break;
        if (fd.revents == 0)
          continue;
        const bool readable = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(channel.get(), readable ? fd.fd : ARES_SOCKET_BAD,
                        writable ? fd.fd : ARES_SOCKET_BAD);
      }
    }
    return query;
  }

  TxtAnswer lookup_txt(const std::string& name) {
    TxtAnswer result;
    // c-ares takes C strings; a name with a NUL byte in it is no DNS name.
    if (name.find('\0') != std::string::npos) {
      result.status = ARES_EBADNAME;
      return result;
    }
    PendingQuery query;
    for (int attempt = 1; attempt <= kRequestsPerLookup; ++attempt) {
      query = request(name);
      if (!worth_another_request(query.status))
        break;
    }
    if (query.status != ARES_SUCCESS) {
      result.status = query.status;
      return result;
    }
    return parse_txt(query.answer);
  }
};

DnsVerifier::DnsVerifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DnsVerifier::~DnsVerifier() = default;
DnsVerifier::DnsVerifier(DnsVerifier&&) noexcept = default;
DnsVerifier& DnsVerifier::operator=(DnsVerifier&&) noexcept = default;

DnsVerifier DnsVerifier::create() {
  auto settings = ResolverSettings::from_environment();
  if (!settings)
    stop_program(settings.error());
  return create(*settings);
}

DnsVerifier DnsVerifier::create(const ResolverSettings& given) {
  ResolverSettings settings = given;
  settings.timeout = std::clamp(settings.timeout, milliseconds(1), kMaxTimeout);
  auto channel = create_channel(settings);
  if (!channel)
    channel = create_channel(settings);
  if (!channel)
    stop_program(channel.error());
  return DnsVerifier(std::make_unique<Impl>(Impl{std::move(*channel), settings.timeout}));
}

DnsVerificationResult DnsVerifier::verify(const DnsChallenge& challenge) {
  const auto now = unix_seconds();
  if (!now) {
    // A clock before the epoch cannot tell whether the challenge is still
    // valid; nothing is looked up.
    log::warn(log::Target::dns_proof, "DNS query failed for {}: {}", challenge.domain,
              now.error().message());
    return QueryFailed{now.error().message()};
  }
  if (*now > challenge.expires_at)
    return Expired{};

  const std::string name = challenge.txt_record_name();
  log::debug(log::Target::dns_proof, "Querying DNS TXT record: {}", name);
  return judge(challenge, impl_->lookup_txt(name));
}

Status as_status(const Result<DnsVerificationResult>& outcome, const RefusalMessages& messages) {
  if (!outcome)
    return std::unexpected(outcome.error());
  struct {
    const RefusalMessages& messages;
    Status operator()(const Verified&) const { return {}; }
    Status operator()(const NotFound&) const { return fail(messages.not_found); }
    Status operator()(const TokenMismatch&) const { return fail(messages.token_mismatch); }
    Status operator()(const QueryFailed& failed) const {
      return fail(messages.query_failed + failed.message);
    }
    Status operator()(const Expired&) const { return fail(messages.expired); }
  } refuse{messages};
  return std::visit(refuse, *outcome);
}

DnsVerificationResult judge_txt_message(const DnsChallenge& challenge,
                                        std::span<const std::uint8_t> message) {
  return judge(challenge, parse_txt(message));
}

Result<DnsVerificationResult> DnsVerifier::verify_with_retry(const DnsChallenge& challenge,
                                                             std::uint32_t attempts,
                                                             std::uint64_t /*pause_seconds*/) {
  // verify() has no error result, so its first answer is final: the pause
  // between attempts never comes into play.
  if (attempts == 0)
    return fail(fmt::format("DNS verification failed after {} retries: {}", 0, "unknown error"));
  return verify(challenge);
}

}  // namespace qorva::registry::dns_proof
