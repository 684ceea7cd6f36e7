// DNS answers judged against a challenge, checked against what the answer
// holds. Each input is used twice:
//  - as a whole DNS message (the seeds are answers to "_qorva.alice.com TXT"):
//    whatever it holds, "Verified" needs the expected value as one
//    character-string, its length byte and then its 77 bytes;
//  - as the TXT records of an answer that the harness builds itself, one
//    record per line and one character-string per tab-separated field (an
//    empty line is a record without any string): "Verified" exactly when one
//    field equals the expected value byte for byte, and "TokenMismatch"
//    otherwise, since the answer does hold TXT records.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "registry/dns_proof.h"

namespace {

using namespace qorva::registry::dns_proof;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

void put16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// An answer to "_qorva.alice.com TXT" with one TXT record per entry of
// `records`, each holding its character-strings (at most 255 bytes each).
std::vector<std::uint8_t> answer(const std::vector<std::vector<std::string_view>>& records) {
  std::vector<std::uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1};
  put16(m, records.size());
  m.insert(m.end(), {0, 0, 0, 0});
  for (const std::string_view label : {"_qorva", "alice", "com"}) {
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  }
  m.insert(m.end(), {0, 0, 16, 0, 1});
  for (const auto& strings : records) {
    m.insert(m.end(), {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60});
    std::size_t length = 0;
    for (const auto s : strings)
      length += 1 + s.size();
    put16(m, length);
    for (const auto s : strings) {
      m.push_back(static_cast<std::uint8_t>(s.size()));
      m.insert(m.end(), s.begin(), s.end());
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DnsChallenge challenge{
      "alice.com", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 0,
      UINT64_MAX};
  static const std::string expected = challenge.expected_txt_value();
  static const std::string as_character_string = static_cast<char>(expected.size()) + expected;

  const DnsVerificationResult result = judge_txt_message(challenge, std::span(data, size));
  // A message is judged as a finished lookup: it never expires.
  if (std::holds_alternative<Expired>(result))
    std::abort();
  if (const auto* failed = std::get_if<QueryFailed>(&result); failed && failed->message.empty())
    std::abort();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (std::holds_alternative<Verified>(result) &&
      bytes.find(as_character_string) == std::string_view::npos)
    std::abort();

  // Record lengths are 16 bits: the built answer keeps well within them.
  if (size > 30000)
    return 0;
  std::vector<std::vector<std::string_view>> records;
  bool holds_expected = false;
  for (const auto line : split(bytes, '\n')) {
    auto& strings = records.emplace_back();
    if (line.empty())
      continue;
    for (auto field : split(line, '\t')) {
      field = field.substr(0, 255);
      holds_expected = holds_expected || field == expected;
      strings.push_back(field);
    }
  }
  const DnsVerificationResult built = judge_txt_message(challenge, answer(records));
  if (std::holds_alternative<Verified>(built) != holds_expected)
    std::abort();
  if (!holds_expected && !std::holds_alternative<TokenMismatch>(built))
    std::abort();
  return 0;
}
