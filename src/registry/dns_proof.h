// Proof of control of an Internet domain: the claimant publishes a TXT record
// "_qorva.<domain>" holding "qorva-verify=<token>", and a verifier looks it up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

// Looks TXT records up through a fixed recursive resolver service (Google's
// public DNS unless QORVA_DNS_SERVERS names others); the system's resolver
// configuration is never read. Lookups block the calling thread.
class DnsVerifier {
 public:
  // Sets up the resolver. When that fails twice, or QORVA_DNS_SERVERS does not
  // parse, writes "Failed to create DNS resolver: <cause>" to standard error
  // and exits the process with status 101.
  static DnsVerifier create();

  ~DnsVerifier();
  DnsVerifier(DnsVerifier&&) noexcept;
  DnsVerifier& operator=(DnsVerifier&&) noexcept;

  // One lookup (none when the challenge has expired); every DNS outcome is
  // one of the five results.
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

}  // namespace qorva::registry::dns_proof
