/*
 * Tests for NameRegistry and its DNS step, run against a registry whose clock is fixed at kNow so
 * that a challenge's age is exact to the second. Helpers build node IDs of one repeated byte,
 * records with only the compared fields set, and proofs stamped a given number of seconds before
 * kNow. NamingLog turns the naming module's INFO and WARN events into "LEVEL target: message"
 * lines, so each test can compare the exact events its calls produced. The last test answers TXT
 * lookups from a DNS server on loopback, which QORVA_DNS_SERVERS points the verifier at.
 */
#include "registry/naming.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "registry/dns_proof.h"
#include "support/dns_server.h"
#include "support/env_override.h"
#include "support/log_capture.h"

namespace qorva::registry::naming {
namespace {

using crypto::pow::PowChallenge;
using dns_proof::DnsChallenge;
using testing::EnvOverride;

// The time every fixed-clock registry reads; proof_aged subtracts each challenge's age from it,
// and records made here carry it as registered_at.
constexpr std::uint64_t kNow = 1'700'000'000;

// Never fails, so only RegisterReportsTheClocksError reaches a clock error.
Clock fixed_clock(std::uint64_t now) {
  return [now]() -> Result<std::uint64_t> { return now; };
}

// Every byte is `fill`, so node_id_of(7) turns into std::vector<std::uint8_t>(32, 7) in
// to_hashmap.
NodeId node_id_of(std::uint8_t fill) {
  NodeId id;
  id.fill(fill);
  return id;
}

// Metadata is left empty and expires_at unset, as every record the registry makes has them, so a
// whole record can be compared with ==.
NameRecord record_of(std::string name, std::string suffix, const NodeId& node_id,
                     std::uint64_t registered_at = 0) {
  NameRecord record;
  record.name = std::move(name);
  record.suffix = std::move(suffix);
  record.node_id = node_id;
  record.registered_at = registered_at;
  return record;
}

// A proof whose challenge is `age` seconds old at kNow; the token is whatever
// the test needs, valid or not.
PowProof proof_aged(std::uint64_t age, std::string salt = "c2FsdHNhbHRzYWx0c2FsdA",
                    std::string token = "not a token") {
  // created_at is kNow - age in unsigned arithmetic: an age of static_cast<std::uint64_t>(-1)
  // gives kNow + 1, a challenge one second in the future.
  return PowProof{.challenge = {.salt = std::move(salt), .created_at = kNow - age, .difficulty = 4},
                  .token = std::move(token)};
}

// This module's events at INFO and above, as "LEVEL target: message" lines.
class NamingLog {
 public:
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    for (const auto& event : capture_.events())
      lines.push_back(testing::to_string(event));
    return lines;
  }

 private:
  testing::LogCapture capture_{log::Level::info, log::Target::naming};
};

TEST(NamingTest, DomainSuffixesAreExactlyTheEight) {
  for (const auto suffix : {"io", "com", "org", "net", "dev", "app", "tech", "today"}) {
    SCOPED_TRACE(suffix);
    EXPECT_TRUE(is_domain_suffix(suffix));
  }
  // Each is near a domain suffix but differs in a byte: "COM" in case, "comm" and "todays" by an
  // added letter, "tech." by a full stop, so only exact matches count.
  for (const auto suffix : {"", "edu", "qorva", "COM", "co", "comm", "todays", "tech."}) {
    SCOPED_TRACE(suffix);
    EXPECT_FALSE(is_domain_suffix(suffix));
  }
}

TEST(NamingTest, RegisterChecksInOrderAndLeavesTheRegistryUnchanged) {
  NameRegistry registry(fixed_clock(kNow));
  ASSERT_TRUE(registry.add_accepted(record_of("alice", "qorva", node_id_of(1), 5)));
  const NameRecord original = *registry.find("alice.qorva");

  // "net" is a domain suffix but not an allowed one, so it is refused at the suffix check, never
  // reaching a DNS step; "alice" with "qorva" is taken by the record added above.
  struct Case {
    std::string name;
    std::string suffix;
    std::uint64_t age;
    std::string message;
  } cases[] = {
      // Each refusal wins over every later check that would also fail.
      {"alice", "xyz", 301,
       "Unsupported suffix: xyz. Allowed: [\"tru\", \"act\", \"qorva\", \"com\", \"org\", \"edu\", "
       "\"today\"]"},
      {"bob", "COM", 0,
       "Unsupported suffix: COM. Allowed: [\"tru\", \"act\", \"qorva\", \"com\", \"org\", \"edu\", "
       "\"today\"]"},
      {"bob", "net", 0,
       "Unsupported suffix: net. Allowed: [\"tru\", \"act\", \"qorva\", \"com\", \"org\", \"edu\", "
       "\"today\"]"},
      {"alice", "qorva", 301, "Name already registered: alice.qorva"},
      {"bob", "qorva", 301, "PoW challenge expired (max 5 minutes)"},
      // Stamped one second in the future: the unsigned age wraps around.
      {"bob", "qorva", static_cast<std::uint64_t>(-1), "PoW challenge expired (max 5 minutes)"},
      // 300 seconds is still fresh, so the (bad) token is checked.
      {"bob", "edu", 300, "Invalid PoW solution - registration token verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "." + c.suffix);
    // No DNS challenge is passed, so the DNS step is never what fails here.
    const auto result =
        registry.register_name(c.name, c.suffix, node_id_of(2), proof_aged(c.age), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(c.message, result.error().message());
    // The failed call must neither add a record nor touch the existing one, whose registered_at of
    // 5 would differ from kNow if it were rewritten.
    EXPECT_EQ(1u, registry.size());
    EXPECT_EQ(original, *registry.find("alice.qorva"));
  }
}

TEST(NamingTest, RegisterReportsTheClocksError) {
  NameRegistry registry([]() -> Result<std::uint64_t> { return fail("clock broke"); });
  // "qorva" is allowed and the name is free, so the clock is first read at the age check, and its
  // error comes back word for word.
  const auto result = registry.register_name("bob", "qorva", node_id_of(2), proof_aged(0), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ("clock broke", result.error().message());
  EXPECT_EQ(0u, registry.size());
}

// Each register_name call below that reaches the token check costs one
// Argon2id evaluation; the token is computed once and reused.
TEST(NamingTest, RegisterAcceptsOnlyTheTokenForThisNodeIdAndSalt) {
  const NodeId id = node_id_of(7);
  const auto challenge = PowChallenge::create(4);
  ASSERT_TRUE(challenge);
  // Used only for its salt: a salt other than the one the token was computed from.
  const auto other_challenge = PowChallenge::create(4);
  ASSERT_TRUE(other_challenge);
  const auto token = crypto::pow::generate_registration_token(id, challenge->salt);
  ASSERT_TRUE(token) << token.error().message();
  std::string altered = *token;
  // Flips the last character between 'A' and 'B', so it always differs from the original while the
  // length stays the same.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';

  NameRegistry registry(fixed_clock(kNow));
  struct Case {
    const char* what;
    NodeId node_id;
    std::string salt;
    std::string token;
  } refused[] = {
      {"another node ID", node_id_of(8), challenge->salt, *token},
      {"another salt", id, other_challenge->salt, *token},
      {"one byte changed", id, challenge->salt, altered},
  };
  // Each case passes the suffix, name and age checks (edu, a free name, age 0), so the refusal
  // comes from the token check alone.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto result =
        registry.register_name("alice", "edu", c.node_id, proof_aged(0, c.salt, c.token), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ("Invalid PoW solution - registration token verification failed",
              result.error().message());
  }
  EXPECT_EQ(0u, registry.size());

  NamingLog logs;
  // Exactly 300 seconds old; "edu" is allowed and needs no DNS step.
  const auto record =
      registry.register_name("alice", "edu", id, proof_aged(300, challenge->salt, *token), nullptr);
  ASSERT_TRUE(record) << record.error().message();
  // A fresh record: the other fields empty.
  EXPECT_EQ(record_of("alice", "edu", id, kNow), *record);
  EXPECT_EQ(*record, *registry.find("alice.edu"));
  EXPECT_EQ((RegistryMap{{"alice.edu", std::vector<std::uint8_t>(32, 7)}}), registry.to_hashmap());

  // The register command's DNS challenge names the full name: the registry
  // skips its own lookup and goes on.
  auto dns = DnsChallenge::create("alice.com");
  ASSERT_TRUE(dns);
  ASSERT_TRUE(
      registry.register_name("alice", "com", id, proof_aged(0, challenge->salt, *token), &*dns));

  // A taken name is refused before the token is looked at.
  const auto again =
      registry.register_name("alice", "edu", id, proof_aged(0, challenge->salt, *token), nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ("Name already registered: alice.edu", again.error().message());
  EXPECT_EQ(*record, *registry.find("alice.edu"));

  // Each success logs the PoW event before the registered event; the refused duplicate adds no
  // event at INFO or above.
  EXPECT_EQ((std::vector<std::string>{
                "INFO qorva::registry::naming: PoW verified for name registration: alice.edu",
                "INFO qorva::registry::naming: Registered name: alice.edu",
                "INFO qorva::registry::naming: PoW verified for name registration: alice.com",
                "INFO qorva::registry::naming: Skipping DNS verification for non-domain suffix: "
                "alice.com",
                "INFO qorva::registry::naming: Registered name: alice.com",
            }),
            logs.events());
}

// A key is split at its full stops into exactly two parts, which may be empty: ".x", "x." and "."
// are kept with empty name or suffix.
TEST(NamingTest, FromHashmapKeepsOnlyNameSuffixKeysWith32Bytes) {
  const std::vector<std::uint8_t> id(32, 9);
  const RegistryMap map = {
      {"alice.qorva", id},
      {".x", id},
      {"x.", id},
      {".", id},
      {"a.b.c", id},
      {"abc", id},
      {"short.qorva", std::vector<std::uint8_t>(31, 1)},
      {"long.qorva", std::vector<std::uint8_t>(33, 1)},
      // Both faults: only the length is reported.
      {"a.b.c.d", std::vector<std::uint8_t>(31, 1)},
  };
  NamingLog logs;
  const NameRegistry registry = NameRegistry::from_hashmap(map, fixed_clock(kNow));
  auto events = logs.events();
  // Sorted, "a.b.c.d: wrong" comes before "a.b.c: not" because '.' (0x2E) sorts before ':' (0x3A).
  std::ranges::sort(events);  // the map's order is not fixed
  EXPECT_EQ((std::vector<std::string>{
                "WARN qorva::registry::naming: Skipping invalid registry entry for a.b.c.d: wrong "
                "node_id length",
                "WARN qorva::registry::naming: Skipping invalid registry entry for a.b.c: not in "
                "name.suffix format",
                "WARN qorva::registry::naming: Skipping invalid registry entry for abc: not in "
                "name.suffix format",
                "WARN qorva::registry::naming: Skipping invalid registry entry for long.qorva: "
                "wrong node_id length",
                "WARN qorva::registry::naming: Skipping invalid registry entry for short.qorva: "
                "wrong node_id length",
            }),
            events);

  struct Kept {
    std::string key, name, suffix;
  } kept[] = {{"alice.qorva", "alice", "qorva"}, {".x", "", "x"}, {"x.", "x", ""}, {".", "", ""}};
  EXPECT_EQ(std::size(kept), registry.size());
  for (const auto& k : kept) {
    SCOPED_TRACE(k.key);
    const NameRecord* record = registry.find(k.key);
    ASSERT_NE(nullptr, record);
    // registered_at is the fixed clock's kNow, the time of loading, as the file stores no time.
    EXPECT_EQ(record_of(k.name, k.suffix, node_id_of(9), kNow), *record);
  }
  EXPECT_EQ((RegistryMap{{"alice.qorva", id}, {".x", id}, {"x.", id}, {".", id}}),
            registry.to_hashmap());
  EXPECT_TRUE(NameRegistry::create().to_hashmap().empty());
}

TEST(NamingTest, AddAcceptedRefusesATakenName) {
  // Loaded with the system clock; the 32 zero bytes become node_id_of(0).
  NameRegistry registry =
      NameRegistry::from_hashmap({{"bob.qorva", std::vector<std::uint8_t>(32)}});
  const auto added = registry.add_accepted(record_of("bob", "qorva", node_id_of(3)));
  ASSERT_FALSE(added);
  EXPECT_EQ("Name already registered: bob.qorva", added.error().message());
  // The refused add leaves the loaded node ID in place rather than replacing it with
  // node_id_of(3).
  EXPECT_EQ(node_id_of(0), registry.find("bob.qorva")->node_id);
  EXPECT_TRUE(registry.add_accepted(record_of("carol", "qorva", node_id_of(3))));
  EXPECT_EQ(2u, registry.size());
}

TEST(NamingTest, DnsOwnershipIsSkippedForAFullNameDomain) {
  const auto challenge = DnsChallenge::create("alice.com");
  ASSERT_TRUE(challenge);
  NamingLog logs;
  EXPECT_TRUE(verify_dns_ownership("alice.com", *challenge));
  EXPECT_EQ((std::vector<std::string>{"INFO qorva::registry::naming: Skipping DNS verification "
                                      "for non-domain suffix: alice.com"}),
            logs.events());
}

// A challenge whose domain is exactly a domain suffix is looked up, here on
// a real DNS server on loopback (QORVA_DNS_SERVERS points the verifier at it).
TEST(NamingDnsTest, OwnershipOutcomesFromARealServer) {
  testing::DnsServer server;
  EnvOverride servers("QORVA_DNS_SERVERS", server.servers());

  // Through the registry: nothing published for com yet, so the call fails
  // after the token check and leaves the registry as it was.
  const NodeId id = node_id_of(4);
  const auto pow = PowChallenge::create(4);
  ASSERT_TRUE(pow);
  const auto token = crypto::pow::generate_registration_token(id, pow->salt);
  ASSERT_TRUE(token);
  // "com" equals a domain suffix, so this challenge is really looked up.
  auto com = DnsChallenge::create("com");
  ASSERT_TRUE(com);
  {
    NameRegistry registry;
    NamingLog logs;
    // The registry reads the system clock, and the PoW challenge was just created, so the age
    // check passes and the DNS step is reached after the token check.
    const auto result = registry.register_name("alice", "com", id, PowProof{*pow, *token}, &*com);
    ASSERT_FALSE(result);
    // The message names the TXT record to publish, "_qorva.com", and the value it must hold.
    EXPECT_EQ(
        "DNS TXT record not found. Please add: _qorva.com → \"" + com->expected_txt_value() + "\"",
        result.error().message());
    EXPECT_EQ(0u, registry.size());
    EXPECT_EQ((std::vector<std::string>{
                  "INFO qorva::registry::naming: PoW verified for name registration: alice.com",
                  "WARN qorva::registry::naming: DNS TXT record not found for: alice.com"}),
              logs.events());
  }

  // The expected value is published beside an unrelated string in the same record, so the match
  // must be found among several TXT strings.
  server.add_txt(com->txt_record_name(), {"unrelated", com->expected_txt_value()});
  auto org = DnsChallenge::create("org");
  ASSERT_TRUE(org);
  // A value with the verification prefix but not this challenge's token, which gives the mismatch
  // case.
  server.add_txt(org->txt_record_name(), {"qorva-verify=" + std::string(64, '0')});
  auto expired = DnsChallenge::create("io");
  ASSERT_TRUE(expired);
  // An expiry long past, which gives the expired case.
  expired->expires_at = 1;

  struct Case {
    const char* what;
    const DnsChallenge* challenge;
    std::string message;  // empty: verified
    std::vector<std::string> events;
  } cases[] = {
      {"published",
       &*com,
       "",
       {"INFO qorva::registry::naming: DNS ownership verified for: alice.com"}},
      {"another token", &*org, "DNS TXT record token mismatch for: alice.com", {}},
      {"expired", &*expired, "DNS challenge expired for: alice.com", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NamingLog logs;
    const auto verified = verify_dns_ownership("alice.com", *c.challenge);
    // An empty message stands for a verified result.
    EXPECT_EQ(c.message, verified ? "" : verified.error().message());
    EXPECT_EQ(c.events, logs.events());
  }

  // No server answers on this port, so the query itself fails and the error carries the DNS
  // client's reason.
  EnvOverride nobody("QORVA_DNS_SERVERS", testing::closed_dns_port());
  const auto failed = verify_dns_ownership("alice.com", *com);
  ASSERT_FALSE(failed);
  EXPECT_EQ("DNS query failed for alice.com: Could not contact DNS servers",
            failed.error().message());
}

}  // namespace
}  // namespace qorva::registry::naming
