/*
 * Keeps the registry of names as a map from "name.suffix" to records, in memory only. A new name
 * is admitted only after its suffix, its uniqueness, the age and validity of its proof-of-work
 * and, when a DNS challenge is given, a DNS ownership check pass in that order. add_accepted skips
 * all of these except the duplicate test. to_hashmap and from_hashmap reduce records to node-id
 * bytes and rebuild them, so metadata and expiry are lost and the registration time becomes the
 * injected clock's reading at load.
 */
#include "registry/naming.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "common/log.h"
#include "registry/dns_proof.h"

namespace qorva::registry::naming {
namespace {

constexpr auto kTarget = log::Target::naming;

// A challenge may be this old, in seconds, when the registry checks it.
constexpr std::uint64_t kMaxChallengeAge = 300;

// Quotes each suffix and separates them with commas; with two suffixes x and y the result is ["x",
// "y"].
std::string allowed_list() {
  std::string list = "[";
  for (const auto suffix : ALLOWED_SUFFIXES) {
    if (list.size() > 1)
      list += ", ";
    list += fmt::format("\"{}\"", suffix);
  }
  return list + "]";
}

// Why from_hashmap skips an entry, or null for one it keeps. The length
// is tested first, so an entry that fails both gets the first reason only.
const char* skip_reason(std::string_view key, std::size_t node_id_size) {
  if (node_id_size != kNodeIdSize)
    return "wrong node_id length";
  const auto dot = key.find('.');
  if (dot == std::string_view::npos || key.find('.', dot + 1) != std::string_view::npos)
    return "not in name.suffix format";
  return nullptr;
}

}  // namespace

bool is_usable_entry(std::string_view key, const std::vector<std::uint8_t>& node_id) {
  return skip_reason(key, node_id.size()) == nullptr;
}

bool is_domain_suffix(std::string_view suffix) {
  return std::ranges::find(DOMAIN_SUFFIXES, suffix) != DOMAIN_SUFFIXES.end();
}

NameRegistry::NameRegistry(Clock clock) : clock_(std::move(clock)) {}

Result<NameRecord> NameRegistry::register_name(std::string_view name, std::string_view suffix,
                                               const NodeId& node_id, PowProof proof,
                                               const dns_proof::DnsChallenge* dns_challenge) {
  if (std::ranges::find(ALLOWED_SUFFIXES, suffix) == ALLOWED_SUFFIXES.end())
    return fail(fmt::format("Unsupported suffix: {}. Allowed: {}", suffix, allowed_list()));

  std::string full_name = fmt::format("{}.{}", name, suffix);
  // Before any test of the proof, so that a taken name costs no hashing.
  if (records_.contains(full_name))
    return fail("Name already registered: " + full_name);

  const auto now = clock_();
  if (!now)
    return std::unexpected(now.error());
  // Unsigned and wrapping: a challenge stamped in the future looks ancient.
  if (*now - proof.challenge.created_at > kMaxChallengeAge)
    return fail("PoW challenge expired (max 5 minutes)");

  // Runs after the cheap checks above, so that an expired or duplicate request is refused without
  // verifying the token.
  if (!crypto::pow::verify_registration_token(node_id, proof.challenge.salt, proof.token))
    return fail("Invalid PoW solution - registration token verification failed");
  log::info(kTarget, "PoW verified for name registration: {}", full_name);

  if (dns_challenge != nullptr) {
    // This can block for several seconds while the resolver is queried and retried; any error it
    // returns is passed on unchanged.
    if (auto verified = verify_dns_ownership(full_name, *dns_challenge); !verified)
      return std::unexpected(verified.error());
  }

  // The clock is read again because the DNS check may have taken seconds, so registered_at is the
  // time the record was actually admitted.
  const auto registered_at = clock_();
  if (!registered_at)
    return std::unexpected(registered_at.error());
  NameRecord record{.name = std::string(name),
                    .suffix = std::string(suffix),
                    .node_id = node_id,
                    .registered_at = *registered_at,
                    .metadata = {},
                    .expires_at = std::nullopt};
  log::info(kTarget, "Registered name: {}", full_name);
  // The record is inserted under the full name that the earlier contains() test checked.
  records_.emplace(std::move(full_name), record);
  return record;
}

Status NameRegistry::add_accepted(NameRecord record) {
  std::string full_name = record.full_name();
  if (records_.contains(full_name))
    return fail("Name already registered: " + full_name);
  records_.emplace(std::move(full_name), std::move(record));
  return {};
}

RegistryMap NameRegistry::to_hashmap() const {
  RegistryMap map;
  map.reserve(records_.size());
  for (const auto& [full_name, record] : records_)
    map.emplace(full_name, std::vector<std::uint8_t>(record.node_id.begin(), record.node_id.end()));
  return map;
}

// The map carries only node-id bytes, so each rebuilt record gets empty metadata, no expiry, and
// the clock's reading at load time as its registration time.
NameRegistry NameRegistry::from_hashmap(const RegistryMap& map, Clock clock) {
  NameRegistry registry(std::move(clock));
  registry.records_.reserve(map.size());
  for (const auto& [key, bytes] : map) {
    if (const char* reason = skip_reason(key, bytes.size())) {
      log::warn(kTarget, "Skipping invalid registry entry for {}: {}", key, reason);
      continue;
    }
    // skip_reason has already ensured exactly one dot, so name and suffix are the parts on either
    // side of it.
    const auto dot = key.find('.');
    NameRecord record;
    record.name = key.substr(0, dot);
    record.suffix = key.substr(dot + 1);
    // The length was checked against kNodeIdSize, so the copy fills node_id exactly.
    std::ranges::copy(bytes, record.node_id.begin());
    // A clock before the epoch cannot stop a load; such records say 0.
    record.registered_at = registry.clock_().value_or(0);
    registry.records_.emplace(key, std::move(record));
  }
  return registry;
}

const NameRecord* NameRegistry::find(const std::string& full_name) const {
  const auto found = records_.find(full_name);
  return found == records_.end() ? nullptr : &found->second;
}

Status verify_dns_ownership(std::string_view full_name, const dns_proof::DnsChallenge& challenge) {
  using namespace dns_proof;
  // The test is on the challenge's own domain against DOMAIN_SUFFIXES; when it fails, the check
  // passes without any lookup.
  if (!is_domain_suffix(challenge.domain)) {
    log::info(kTarget, "Skipping DNS verification for non-domain suffix: {}", full_name);
    return {};
  }
  // Settings come from the environment on every call. If they do not parse, the process exits with
  // status 101 instead of returning an error.
  auto verifier = DnsVerifier::create();
  // Three attempts with 2-second pauses between them; an answer that proves nothing, such as
  // NotFound, ends the attempts at once.
  const auto outcome = verifier.verify_with_retry(challenge, 3, 2);
  const RefusalMessages refusals{
      .not_found = fmt::format("DNS TXT record not found. Please add: {} → \"{}\"",
                               challenge.txt_record_name(), challenge.expected_txt_value()),
      .token_mismatch = fmt::format("DNS TXT record token mismatch for: {}", full_name),
      .query_failed = fmt::format("DNS query failed for {}: ", full_name),
      .expired = fmt::format("DNS challenge expired for: {}", full_name),
  };
  // Only not-found gets a warning at this level; the other refusals are reported only through the
  // returned status.
  if (outcome && std::holds_alternative<NotFound>(*outcome))
    log::warn(kTarget, "DNS TXT record not found for: {}", full_name);
  auto proven = as_status(outcome, refusals);
  if (proven)
    log::info(kTarget, "DNS ownership verified for: {}", full_name);
  return proven;
}

}  // namespace qorva::registry::naming
