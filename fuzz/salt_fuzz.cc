// Salt texts in: their bytes or a clear error, never a crash. A salt text
// that decodes is the only spelling of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/pow.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool canonical(std::string_view text, const std::vector<std::uint8_t>& bytes) {
  std::string encoded;
  std::uint32_t bits = 0;
  int count = 0;
  for (const std::uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      encoded += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0)
    encoded += kAlphabet[(bits << (6 - count)) & 63];
  return encoded == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = qorva::crypto::pow::decode_salt_text(text);
  if (decoded) {
    if (!canonical(text, *decoded))
      std::abort();
  } else {
    const std::string& message = decoded.error().message();
    if (!message.starts_with("Invalid salt encoding: ") &&
        !message.starts_with("Argon2 hash error: "))
      std::abort();
  }
  return 0;
}
