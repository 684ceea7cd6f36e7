// Proof of control of an Internet domain: the claimant publishes a TXT record
// "_qorva.<domain>" holding "qorva-verify=<token>", and a verifier looks it up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace qorva::registry::dns_proof {

struct DnsChallenge {
  std::string domain;
  std::string token;  // 32 random bytes in lower-case hexadecimal: 64 characters
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;  // created_at + 3600

  // Fails when the clock reads before the epoch or the random source fails.
  static Result<DnsChallenge> create(std::string domain);

  std::string txt_record_name() const;     // "_qorva." + domain
  std::string expected_txt_value() const;  // "qorva-verify=" + token
};

struct Verified {};
struct NotFound {};
struct TokenMismatch {};
struct QueryFailed {
  std::string message;  // the resolver's error text
};
struct Expired {};

using DnsVerificationResult = std::variant<Verified, NotFound, TokenMismatch, QueryFailed, Expired>;

// The recursive resolver service a verifier asks, and how long it waits.
// The program takes them from two environment variables:
//   QORVA_DNS_SERVERS     comma-separated IPv4, IPv4:port or [IPv6]:port
//                         entries, port 53 where none is given; unset or
//                         empty: Google's public DNS (two IPv4, two IPv6)
//   QORVA_DNS_TIMEOUT_MS  the timeout of one request in milliseconds, 1 to
//                         3600000; unset or empty: 10000
struct ResolverSettings {
  std::string servers;  // every entry with its port: "8.8.8.8:53,[2001:4860:4860::8888]:53"
  std::chrono::milliseconds timeout{10000};

  // Parses the two values as the variables hold them ("" when unset). Fails
  // with a text that names the variable and the part that does not parse.
  static Result<ResolverSettings> parse(std::string_view servers, std::string_view timeout_ms);
  static Result<ResolverSettings> from_environment();
};

// Looks TXT records up through a fixed recursive resolver service (Google's
// public DNS unless QORVA_DNS_SERVERS names others); the system's resolver
// configuration is never read. Lookups block the calling thread: a request
// that gets no answer is abandoned after the timeout and issued once more,
// to the next server of the list, so an unreachable service costs two
// timeouts (20 seconds by default).
class DnsVerifier {
 public:
  // Sets up the resolver from the environment. When the settings do not
  // parse, or setting up fails twice, writes "Failed to create DNS resolver: "
  // and the cause to standard error and exits the process with status 101.
  static DnsVerifier create();
  // The same for given settings.
  static DnsVerifier create(const ResolverSettings& settings);

  ~DnsVerifier();
  DnsVerifier(DnsVerifier&&) noexcept;
  DnsVerifier& operator=(DnsVerifier&&) noexcept;

  // One lookup (none when the challenge has expired); every DNS outcome is
  // one of the five results. A clock that reads before the epoch cannot
  // judge the challenge: QueryFailed with the clock's text, no lookup.
  DnsVerificationResult verify(const DnsChallenge& challenge);

  // As verify; an error only for an attempt count of 0.
  Result<DnsVerificationResult> verify_with_retry(const DnsChallenge& challenge,
                                                  std::uint32_t attempts,
                                                  std::uint64_t pause_seconds);

 private:
  struct Impl;
  explicit DnsVerifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The words a caller gives each outcome that proves nothing.
struct RefusalMessages {
  std::string not_found;
  std::string token_mismatch;
  std::string query_failed;  // followed by the resolver's text
  std::string expired;
};

// A check's result as a status: success for Verified, an error with the
// caller's message for any other outcome, and an error result unchanged.
Status as_status(const Result<DnsVerificationResult>& outcome, const RefusalMessages& messages);

// What a DNS answer message to the challenge's TXT query says, judged as a
// successful lookup is: Verified, TokenMismatch, NotFound, or QueryFailed
// for a message that does not parse. Used by verify; exposed for fuzzing.
DnsVerificationResult judge_txt_message(const DnsChallenge& challenge,
                                        std::span<const std::uint8_t> message);

}  // namespace qorva::registry::dns_proof
