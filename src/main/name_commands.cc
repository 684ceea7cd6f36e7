// The register and resolve commands.
//
// register runs its steps strictly in order: proof of work, the DNS dialogue
// for a domain suffix, acceptance by the name registry, then the save. The
// file is read at the start so that a broken file stops the command before
// any work, and read again under the registry lock at the save, so that a
// registration made by another command in the meantime is kept. The lock is
// never held while the proof is computed or the user is asked to act.
#include "main/name_commands.h"

#include <fmt/format.h>

#include <optional>

#include "common/console.h"
#include "common/node_id.h"
#include "crypto/keypair.h"
#include "crypto/pow.h"
#include "main/commands.h"
#include "main/registry_file.h"
#include "registry/dns_proof.h"

namespace qorva::app {
namespace {

using registry::naming::NameRecord;
using registry::naming::NameRegistry;
namespace dns_proof = registry::dns_proof;

// The DNS dialogue: shows the record to publish, waits for the user's line
// and looks the record up. Succeeds only on Verified.
Status prove_domain(const interface::cli::Register& args, const std::string& full_name) {
  console::out("\n🔍 DNS Ownership Verification");
  console::out(fmt::format("   Domain: {}.{}", args.name, args.suffix));
  console::out(fmt::format("   TXT Record: _qorva.{}.{}", args.name, args.suffix));

  const auto challenge = dns_proof::DnsChallenge::create(full_name);
  if (!challenge)
    return std::unexpected(challenge.error());
  console::out(fmt::format("   Token: {}", challenge->token));
  console::out(fmt::format("   Expected: {}", challenge->expected_txt_value()));

  console::out("\n⚠️  Add TXT record, then press Enter...");
  // What the user types does not matter, and end of input counts as Enter.
  if (auto line = console::skip_line(); !line)
    return line;

  auto verifier = dns_proof::DnsVerifier::create();
  const auto outcome = verifier.verify_with_retry(*challenge, 3, 2);
  const dns_proof::RefusalMessages refusals{
      .not_found = fmt::format("DNS TXT not found: {} → \"{}\"", challenge->txt_record_name(),
                               challenge->expected_txt_value()),
      .token_mismatch = "DNS token mismatch",
      .query_failed = "DNS query failed: ",
      .expired = "DNS challenge expired",
  };
  if (auto proven = dns_proof::as_status(outcome, refusals); !proven)
    return proven;
  console::out("✅ DNS verified - domain squatting prevented");
  return {};
}

}  // namespace

Status commit_registration(const NameRecord& record) {
  const auto lock = RegistryLock::acquire();
  if (!lock)
    return std::unexpected(lock.error());
  std::optional<NameRegistry> current;
  {
    const auto map = load_registry();
    if (!map)
      return std::unexpected(map.error());
    current.emplace(NameRegistry::from_hashmap(*map));
  }
  if (auto added = current->add_accepted(record); !added)
    return added;
  return save_registry(current->to_hashmap());
}

Status register_command(const interface::cli::Register& args) {
  const std::string full_name = fmt::format("{}.{}", args.name, args.suffix);
  // The whole file is read and checked now, so that a broken one stops the
  // command before any work; of its entries only the one under this full
  // name can matter to the registry's checks, and only that one is kept.
  // The save rebuilds the registry from the whole file as it is then.
  auto existing = lookup_registry(full_name);
  if (!existing)
    return std::unexpected(existing.error());
  const NodeId node_id = crypto::keypair::sha3_256(full_name);

  if (args.no_pow) {
    console::err("❌ ERROR: --no-pow deprecated. PoW required to prevent Sybil attacks.");
    return fail("Registration rejected");
  }

  console::out(fmt::format("🔒 Computing Argon2id PoW (difficulty={}, ~{}s)...", args.pow_difficulty,
                           2 * args.pow_difficulty));
  auto challenge = crypto::pow::PowChallenge::create(args.pow_difficulty);
  if (!challenge)
    return std::unexpected(challenge.error());
  auto token = crypto::pow::generate_registration_token(node_id, challenge->salt);
  if (!token)
    return std::unexpected(token.error());
  if (!crypto::pow::verify_registration_token(node_id, challenge->salt, *token))
    return fail("PoW verification failed - registration rejected");
  console::out("✅ PoW verified - Sybil attack prevented");

  const bool domain = registry::naming::is_domain_suffix(args.suffix);
  if (domain && args.skip_dns_verify) {
    console::err("❌ ERROR: --skip-dns-verify deprecated. DNS proof required for domains.");
    console::err(fmt::format("   Prevents domain squatting on {}.{}", args.name, args.suffix));
    return fail("Registration rejected");
  }
  if (domain) {
    if (auto proven = prove_domain(args, full_name); !proven)
      return proven;
  }

  std::optional<NameRecord> record;
  {
    registry::RegistryMap relevant;
    if (*existing)
      relevant.emplace(full_name, std::move(**existing));
    NameRegistry registry = NameRegistry::from_hashmap(relevant);
    std::optional<dns_proof::DnsChallenge> dns_challenge;
    if (domain) {
      auto created = dns_proof::DnsChallenge::create(full_name);
      if (!created)
        return std::unexpected(created.error());
      dns_challenge = std::move(*created);
    }
    auto accepted = registry.register_name(
        args.name, args.suffix, node_id,
        registry::naming::PowProof{.challenge = std::move(*challenge), .token = std::move(*token)},
        dns_challenge ? &*dns_challenge : nullptr);
    if (!accepted)
      return std::unexpected(accepted.error());
    record = std::move(*accepted);
  }

  if (auto saved = commit_registration(*record); !saved)
    return saved;

  console::out(fmt::format("\n✅ Registered: {} → {}", full_name, short_node_id(node_id)));
  console::out(
      fmt::format("   Security: ✅ PoW verified, {} DNS verified", domain ? "✅" : "⚠️ N/A"));
  return {};
}

Status resolve_command(const interface::cli::Resolve& args) {
  const auto found = lookup_registry(args.name);
  if (!found)
    return std::unexpected(found.error());
  if (!*found) {
    console::out(fmt::format("❌ Name not found: {}", args.name));
    return {};
  }
  console::out(fmt::format("✅ Resolved: {} → {}", args.name, short_node_id(**found)));
  console::out(fmt::format("   Full node_id: {}", to_hex(**found)));
  return {};
}

}  // namespace qorva::app
