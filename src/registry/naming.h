// The name registry: full names (name.suffix) bound to node IDs, and the rules
// a registration must pass. The registry itself does no input or output but
// log events; the registry file fills it and writes it back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/node_id.h"
#include "crypto/pow.h"
#include "registry/registry_map.h"

namespace qorva::registry::dns_proof {
struct DnsChallenge;
}

namespace qorva::registry::naming {

// The suffixes a registration may use, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 7> ALLOWED_SUFFIXES = {"tru", "act", "qorva", "com",
                                                                     "org", "edu", "today"};

// The suffixes that are Internet top-level domains and call for a DNS proof.
inline constexpr std::array<std::string_view, 8> DOMAIN_SUFFIXES = {"io",  "com", "org",  "net",
                                                                    "dev", "app", "tech", "today"};

// True when `suffix` is one of DOMAIN_SUFFIXES, byte for byte.
bool is_domain_suffix(std::string_view suffix);

struct NameRecord {
  std::string name;
  std::string suffix;
  NodeId node_id{};
  std::uint64_t registered_at = 0;  // seconds since the Unix epoch
  // Optional details of a record. Every record the program makes has empty
  // metadata and no expiry, and the registry file stores neither.
  std::unordered_map<std::string, std::string> metadata;
  std::optional<std::uint64_t> expires_at;

  std::string full_name() const { return name + "." + suffix; }

  friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

// The proof of work that accompanies a registration: the challenge issued
// for it and the registration token computed from it.
struct PowProof {
  crypto::pow::PowChallenge challenge;
  std::string token;
};

// Whole seconds since the Unix epoch, or the clock's error.
using Clock = std::function<Result<std::uint64_t>()>;

class NameRegistry {
 public:
  // An empty registry reading the system clock; `clock` replaces it in tests.
  explicit NameRegistry(Clock clock = &unix_seconds);

  static NameRegistry create() { return NameRegistry(); }

  // Adds name.suffix for `node_id` after these checks, in this order: the
  // suffix is allowed, the full name is free, the challenge is at most 300
  // seconds old, and the token is the one for this node ID and salt; then,
  // when a DNS challenge is given, verify_dns_ownership. Returns the new
  // record, or the first check's error with the registry unchanged. Blocks
  // for one Argon2id evaluation and, when a lookup happens, the DNS query.
  Result<NameRecord> register_name(std::string_view name, std::string_view suffix,
                                   const NodeId& node_id, PowProof proof,
                                   const dns_proof::DnsChallenge* dns_challenge);

  // Adds a record that register_name accepted on another registry, such as
  // one rebuilt from a file that changed since. Fails with "Name already
  // registered: {}" when the full name is taken here.
  Status add_accepted(NameRecord record);

  // Full name to a copy of the 32 node ID bytes, for every record.
  RegistryMap to_hashmap() const;

  // A registry of the map's usable entries: those with 32 bytes and a key of
  // exactly two parts at full stops. Others are skipped with a WARN event.
  // Each record's registered_at is the time of loading. Never fails.
  static NameRegistry from_hashmap(const RegistryMap& map, Clock clock = &unix_seconds);

  // The record under `full_name`, or null.
  const NameRecord* find(const std::string& full_name) const;
  std::size_t size() const { return records_.size(); }

 private:
  Clock clock_;
  std::unordered_map<std::string, NameRecord> records_;
};

// Whether NameRegistry::from_hashmap keeps the entry: a node ID of 32 bytes
// and a key of exactly two parts at full stops.
bool is_usable_entry(std::string_view key, const std::vector<std::uint8_t>& node_id);

// The registry's DNS step. A challenge whose domain is not itself one of
// DOMAIN_SUFFIXES (the register command's challenges name the full name) is
// skipped with an INFO event; otherwise the TXT record is looked up once and
// anything but Verified is an error.
Status verify_dns_ownership(std::string_view full_name, const dns_proof::DnsChallenge& challenge);

}  // namespace qorva::registry::naming
