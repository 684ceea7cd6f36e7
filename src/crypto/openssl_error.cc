/*
 * Turns the thread's OpenSSL error queue into one text and reports fatal failures before aborting.
 */
#include "crypto/openssl_error.h"

#include <openssl/err.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qorva::crypto {

std::string openssl_error_description() {
  const unsigned long code = ERR_peek_last_error();
  // Clears the queue so stale entries cannot describe a later failure.
  ERR_clear_error();
  if (code == 0)
    return "unknown OpenSSL error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

void die(std::string_view message) {
  std::fprintf(stderr, "qorva: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  // std::abort does not flush streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace qorva::crypto
