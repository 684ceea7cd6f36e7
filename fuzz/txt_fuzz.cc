// DNS answer messages in: one of the verification results, never a crash.
// The seeds are answers to "_qorva.alice.com TXT" holding the expected value,
// other values, split strings and no records.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "registry/dns_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorva::registry::dns_proof;
  static const DnsChallenge challenge{
      "alice.com", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 0,
      UINT64_MAX};
  const DnsVerificationResult result = judge_txt_message(challenge, std::span(data, size));
  // A message is judged as a finished lookup: it never expires.
  if (std::holds_alternative<Expired>(result))
    std::abort();
  if (const auto* failed = std::get_if<QueryFailed>(&result); failed && failed->message.empty())
    std::abort();
  return 0;
}
