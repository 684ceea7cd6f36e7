// The node's identity: an Ed25519 key pair and the node ID derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/node_id.h"

namespace qorva::crypto::keypair {

// SHA3-256 (FIPS 202, not Keccak-256) of `data`.
NodeId sha3_256(std::span<const std::uint8_t> data);
NodeId sha3_256(std::string_view text);

class QORVAKeyPair {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  using PublicKey = std::array<std::uint8_t, 32>;

  // A new key pair from a seed drawn from the operating system's random source.
  // A failing random source leaves no identity to give: the process prints
  // the reason on standard error and aborts. Callers that can report an error
  // use try_generate instead.
  static QORVAKeyPair generate();

  // As generate, but a failure of the random source or of the key derivation
  // comes back as an error value.
  static Result<QORVAKeyPair> try_generate();

  // The key pair whose private key is `seed`. Exposed for known-answer tests;
  // the program itself only generates.
  static QORVAKeyPair from_seed(const Seed& seed);

  ~QORVAKeyPair();  // wipes the seed
  QORVAKeyPair(QORVAKeyPair&& other) noexcept;
  QORVAKeyPair& operator=(QORVAKeyPair&& other) noexcept;
  QORVAKeyPair(const QORVAKeyPair&) = delete;
  QORVAKeyPair& operator=(const QORVAKeyPair&) = delete;

  // SHA3-256 of the public key; the same bytes on every call.
  NodeId get_node_id() const;

  const PublicKey& verifying_key() const { return verifying_key_; }

 private:
  QORVAKeyPair() = default;

  PublicKey verifying_key_{};
  Seed signing_key_{};
};

}  // namespace qorva::crypto::keypair
