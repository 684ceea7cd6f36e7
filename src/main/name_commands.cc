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
#include <string>
#include <vector>

#include "common/console.h"
#include "common/node_id.h"
#include "crypto/keypair.h"
#include "crypto/pow.h"
#include "crypto/working_memory.h"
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
  return update_registry([&](registry::RegistryMap& map) -> Result<Edit> {
    // What a registry rebuilt from the file as it is now would hold, plus
    // the record, made on the map itself. The entries it leaves out were
    // reported when the command read the file first, so none are reported
    // again here.
    std::erase_if(map, [](const auto& entry) {
      return !registry::naming::is_usable_entry(entry.first, entry.second);
    });
    std::string full_name = record.full_name();
    if (map.contains(full_name))
      return fail("Name already registered: " + full_name);
    map.emplace(std::move(full_name),
                std::vector<std::uint8_t>(record.node_id.begin(), record.node_id.end()));
    return Edit::changed;
  });
}

Status register_command(const interface::cli::Register& args) {
  const std::string full_name = fmt::format("{}.{}", args.name, args.suffix);
  // The whole file is read and checked now, so that a broken one stops the
  // command before any work. The save rebuilds the registry from the file
  // as it is then.
  auto loaded = load_registry();
  if (!loaded)
    return std::unexpected(loaded.error());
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
  // The evaluations share one working memory, released before the user is
  // asked to act and before the file is written.
  std::optional<crypto::pow::KeepWorkingMemory> keep_memory(std::in_place);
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
    keep_memory.reset();
    if (auto proven = prove_domain(args, full_name); !proven)
      return proven;
  }

  std::optional<NameRecord> record;
  {
    NameRegistry registry = NameRegistry::from_hashmap(*loaded);
    *loaded = registry::RegistryMap();  // the save reads the file again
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
  keep_memory.reset();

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
