#include "crypto/keypair.h"

#include <nettle/sha3.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/library.h"
#include "crypto/openssl_error.h"
#include "crypto/random.h"

namespace qorva::crypto::keypair {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// RFC 8032 public key of `seed`. OpenSSL expands the seed with SHA-512 and
// wipes the expanded secret itself; the EVP_PKEY's copy of the seed is
// wiped when the key is freed.
Result<QORVAKeyPair::PublicKey> derive_public_key(const QORVAKeyPair::Seed& seed) {
  if (auto ready = library_ready(); !ready)
    return std::unexpected(ready.error());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
              &EVP_PKEY_free);
  if (!key)
    return fail("cannot load an Ed25519 seed: " + openssl_error_description());
  QORVAKeyPair::PublicKey public_key{};
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1 ||
      size != public_key.size()) {
    return fail("cannot derive an Ed25519 public key: " + openssl_error_description());
  }
  return public_key;
}

}  // namespace

NodeId sha3_256(std::span<const std::uint8_t> data) {
  // Nettle's SHA3 keeps its state on the stack and cannot fail, as a node ID
  // must not; OpenSSL's digests can, when its configuration or memory lets
  // it down.
  sha3_256_ctx context;
  sha3_256_init(&context);
  sha3_256_update(&context, data.size(), data.data());
  NodeId digest{};
  sha3_256_digest(&context, digest.size(), digest.data());
  return digest;
}

NodeId sha3_256(std::string_view text) {
  return sha3_256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<QORVAKeyPair> QORVAKeyPair::try_generate() {
  QORVAKeyPair pair;
  if (auto filled = fill_random(pair.signing_key_); !filled)
    return std::unexpected(std::move(filled.error()));
  auto public_key = derive_public_key(pair.signing_key_);
  if (!public_key)
    return std::unexpected(std::move(public_key.error()));
  pair.verifying_key_ = *public_key;
  return pair;
}

QORVAKeyPair QORVAKeyPair::generate() {
  auto pair = try_generate();
  if (!pair)
    die("cannot generate the node's key pair: " + pair.error().message());
  return std::move(*pair);
}

QORVAKeyPair QORVAKeyPair::from_seed(const Seed& seed) {
  QORVAKeyPair pair;
  pair.signing_key_ = seed;
  auto public_key = derive_public_key(pair.signing_key_);
  if (!public_key)
    die(public_key.error().message());
  pair.verifying_key_ = *public_key;
  return pair;
}

QORVAKeyPair::~QORVAKeyPair() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
}

QORVAKeyPair::QORVAKeyPair(QORVAKeyPair&& other) noexcept
    : verifying_key_(other.verifying_key_), signing_key_(other.signing_key_) {
  OPENSSL_cleanse(other.signing_key_.data(), other.signing_key_.size());
}

QORVAKeyPair& QORVAKeyPair::operator=(QORVAKeyPair&& other) noexcept {
  if (this != &other) {
    verifying_key_ = other.verifying_key_;
    signing_key_ = other.signing_key_;
    OPENSSL_cleanse(other.signing_key_.data(), other.signing_key_.size());
  }
  return *this;
}

NodeId QORVAKeyPair::get_node_id() const {
  return sha3_256(verifying_key_);
}

}  // namespace qorva::crypto::keypair
