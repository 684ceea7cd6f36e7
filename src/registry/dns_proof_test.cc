/*
 * Tests the DNS ownership proof from the challenge's creation to the verifier's result. Settings
 * parsing is checked value by value, and each DnsVerifier is built from explicit ResolverSettings
 * rather than the environment, except in the death test. A local DnsServer fixture serves zones
 * with every kind of TXT answer, silent or closed ports stand in for unreachable resolvers, and
 * judge_txt_message is fed hand-built messages for cases the server cannot load. Each test
 * compares both the returned outcome and the sequence of log events that a DnsLog capture records
 * from this module, so the wording and levels of those events are part of what is checked.
 */
#include "registry/dns_proof.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <ostream>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "support/dns_server.h"
#include "support/log_capture.h"

namespace qorva::registry::dns_proof {
namespace {

using namespace std::chrono_literals;
using qorva::testing::closed_dns_port;
using qorva::testing::DnsServer;
using qorva::testing::DnsZone;
using qorva::testing::LogCapture;
using qorva::testing::LogEvent;
using qorva::testing::SilentDnsPort;

// Matches the format create produces: 64 lower-case hexadecimal characters, so that with the
// 13-character prefix the expected value is 77 characters long.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kValue = "qorva-verify=" + kToken;

// Turns an outcome into a string so that EXPECT_EQ prints a readable difference, and so that a
// QueryFailed case can be matched together with its message.
std::string describe(const DnsVerificationResult& result) {
  struct {
    std::string operator()(const Verified&) const { return "Verified"; }
    std::string operator()(const NotFound&) const { return "NotFound"; }
    std::string operator()(const TokenMismatch&) const { return "TokenMismatch"; }
    std::string operator()(const QueryFailed& failed) const {
      return "QueryFailed: " + failed.message;
    }
    std::string operator()(const Expired&) const { return "Expired"; }
  } visitor;
  return std::visit(visitor, result);
}

// An event of this module, as the capture records it.
LogEvent dns_event(std::string level, std::string message) {
  return {std::move(level), "qorva::registry::dns_proof", std::move(message)};
}

// This module's events at every level.
class DnsLog : public LogCapture {
 public:
  DnsLog() : LogCapture(log::Level::debug, log::Target::dns_proof) {}
};

// Relies on the test machine's clock reading after the epoch; the helpers below use it to stamp
// challenges as fresh.
std::uint64_t now() {
  return unix_seconds().value();
}

// A challenge with the fixed token, one hour from expiry.
DnsChallenge challenge_for(std::string domain) {
  // Calls now() twice, so expires_at can exceed created_at + 3600 by one when the second changes
  // in between; the tests here only need the challenge to be unexpired.
  return DnsChallenge{std::move(domain), kToken, now(), now() + 3600};
}

// The timeout defaults to 5 seconds for the fixture's server, which answers at once; failure tests
// pass 300 ms so that two timeouts stay short.
DnsVerifier verifier_for(const std::string& servers, std::chrono::milliseconds timeout = 5s) {
  return DnsVerifier::create(ResolverSettings{servers, timeout});
}

TEST(DnsChallengeTest, FreshTokenOfLowerCaseHexLivingOneHour) {
  const auto before = now();
  const auto first = DnsChallenge::create("alice.com");
  const auto second = DnsChallenge::create("alice.com");
  const auto after = now();
  ASSERT_TRUE(first && second);

  EXPECT_EQ("alice.com", first->domain);
  EXPECT_EQ(64u, first->token.size());
  EXPECT_TRUE(std::ranges::all_of(first->token, [](char c) {
    return std::string_view("0123456789abcdef").find(c) != std::string_view::npos;
  })) << first->token;
  // Two creations in a row must differ, which shows the token is drawn afresh and not derived from
  // the domain.
  EXPECT_NE(first->token, second->token);
  EXPECT_GE(first->created_at, before);
  EXPECT_LE(first->created_at, after);
  EXPECT_EQ(3600u, first->expires_at - first->created_at);
  EXPECT_EQ(3600u, second->expires_at - second->created_at);
}

TEST(DnsChallengeTest, RecordNameAndExpectedValue) {
  const DnsChallenge challenge{"alice.com", kToken, 0, 3600};
  EXPECT_EQ("_qorva.alice.com", challenge.txt_record_name());
  EXPECT_EQ("qorva-verify=" + kToken, challenge.expected_txt_value());
  EXPECT_EQ(77u, challenge.expected_txt_value().size());
}

// Whitespace-only counts as unset, and spaces around entries are trimmed. Host names, incomplete
// or out-of-range ports, empty entries, a bare or portless IPv6, a bracketed IPv4 and a zone index
// are all refused.
TEST(ResolverSettingsTest, ServerLists) {
  struct Case {
    std::string value;
    std::string servers;  // empty: the value does not parse
  } cases[] = {
      {"", "8.8.8.8:53,8.8.4.4:53,[2001:4860:4860::8888]:53,[2001:4860:4860::8844]:53"},
      {"  ", "8.8.8.8:53,8.8.4.4:53,[2001:4860:4860::8888]:53,[2001:4860:4860::8844]:53"},
      {"127.0.0.1", "127.0.0.1:53"},
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {"[::1]:5353", "[::1]:5353"},
      {"127.0.0.2:5353, 10.0.0.1 ,[2001:db8::1]:53", "127.0.0.2:5353,10.0.0.1:53,[2001:db8::1]:53"},
      {"localhost", ""},
      {"dns.google:53", ""},
      {"1.2.3", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:53x", ""},
      {"127.0.0.1,,10.0.0.1", ""},
      {"127.0.0.1,", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"[127.0.0.1]:53", ""},
      {"[fe80::1%eth0]:53", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto settings = ResolverSettings::parse(c.value, "");
    if (c.servers.empty()) {
      EXPECT_FALSE(settings);
    } else {
      ASSERT_TRUE(settings) << settings.error().message();
      EXPECT_EQ(c.servers, settings->servers);
    }
  }
  // The message quotes the first entry that fails as trimmed, without its leading space, and the
  // earlier valid entry does not stop the failure.
  EXPECT_EQ(
      "QORVA_DNS_SERVERS entry 'dns.google:53' is not an IPv4 address, IPv4:port or [IPv6]:port",
      ResolverSettings::parse("127.0.0.1, dns.google:53", "").error().message());
}

// Zero can mark a rejected value because every accepted timeout is at least 1 ms; the twenty-digit
// case checks that overflow is refused and not wrapped.
TEST(ResolverSettingsTest, Timeouts) {
  struct Case {
    std::string value;
    long long ms;  // 0: the value does not parse
  } cases[] = {
      {"", 10000}, {"250", 250}, {" 250 ", 250}, {"3600000", 3600000}, {"0", 0},
      {"-5", 0},   {"abc", 0},   {"10s", 0},     {"3600001", 0},       {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto settings = ResolverSettings::parse("", c.value);
    if (c.ms == 0) {
      EXPECT_FALSE(settings);
    } else {
      ASSERT_TRUE(settings) << settings.error().message();
      EXPECT_EQ(c.ms, settings->timeout.count());
    }
  }
  EXPECT_EQ("QORVA_DNS_TIMEOUT_MS value '10s' is not a number of milliseconds from 1 to 3600000",
            ResolverSettings::parse("", "10s").error().message());
}

// The Restore destructor unsets the variable even when an expectation fails, so later tests that
// call create() see the default. The regex is anchored at both ends, so the message must be the
// whole of standard error.
TEST(DnsVerifierDeathTest, UnparsableSettingStopsTheProgramWithStatus101) {
  struct Restore {
    ~Restore() { unsetenv("QORVA_DNS_SERVERS"); }
  } restore;
  setenv("QORVA_DNS_SERVERS", "dns.google", 1);
  EXPECT_EXIT(DnsVerifier::create(), ::testing::ExitedWithCode(101),
              "^Failed to create DNS resolver: QORVA_DNS_SERVERS entry 'dns\\.google' is not an "
              "IPv4 address, IPv4:port or \\[IPv6\\]:port\n$");
}

// One zone holds every answer the verifier must tell apart; a second zone
// cannot be loaded, so the server answers SERVFAIL for it.
class DnsVerifierTest : public ::testing::Test {
 protected:
  // Each record name under the test zone isolates one rule. The three 201-character records push
  // the answer for "large" past the UDP limit. "\\255" and "\\000" are zone-file escapes that put
  // the invalid UTF-8 byte and the NUL byte at the end of an otherwise exact value.
  static std::vector<DnsZone> zones() {
    const std::string big(200, 'x');
    return {
        {"qorva.test.", "_qorva.exact            TXT \"" + kValue +
                            "\"\n"
                            "_qorva.among-others     TXT \"v=spf1 -all\"\n"
                            "_qorva.among-others     TXT \"" +
                            kValue +
                            "\"\n"
                            "_qorva.among-others     TXT \"zzz\" \"yyy\"\n"
                            "_qorva.second-string    TXT \"aaa\"\n"
                            "_qorva.second-string    TXT \"site-verification=1\" \"" +
                            kValue +
                            "\"\n"
                            "_qorva.second-string    TXT \"zzz\"\n"
                            "_qorva.trailing-space   TXT \"" +
                            kValue +
                            " \"\n"
                            "_qorva.upper-case       TXT \"QORVA-VERIFY=" +
                            std::string(64, 'A') +
                            "\"\n"
                            "_qorva.split            TXT \"qorva-verify=\" \"" +
                            kToken +
                            "\"\n"
                            "_qorva.invalid-utf8     TXT \"" +
                            kValue +
                            "\\255\"\n"
                            "_qorva.nul-byte         TXT \"" +
                            kValue +
                            "\\000\"\n"
                            "_qorva.empty-string     TXT \"\"\n"
                            "_qorva.no-txt           A   127.0.0.1\n"
                            "_qorva.large            TXT \"1" +
                            big +
                            "\"\n"
                            "_qorva.large            TXT \"2" +
                            big +
                            "\"\n"
                            "_qorva.large            TXT \"3" +
                            big +
                            "\"\n"
                            "_qorva.large            TXT \"" +
                            kValue + "\"\n"},
        {"broken.test.", "", false},
    };
  }

  // Declared before log_, so the server is up before capture starts and is destroyed after capture
  // ends.
  DnsServer server_{zones()};
  DnsLog log_;
};

// Every lookup must first log its DEBUG query event and end with one event whose level shows how
// serious the outcome is. Not-found is only DEBUG here, while a mismatch or a failure is WARN. A
// 64-character label breaks the DNS limit of 63, so the name cannot be encoded and the query is
// never sent.
TEST_F(DnsVerifierTest, AnswersOfTheServer) {
  const std::string ok = "DNS verification successful for domain: ";
  const std::string mismatch = "DNS TXT record found but token doesn't match for: ";
  const std::string absent = "DNS TXT record not found for: ";
  struct Case {
    std::string domain;
    std::string result;
    std::string level;    // of the last event
    std::string message;  // the last event, before the domain
  } cases[] = {
      {"exact.qorva.test", "Verified", "INFO", ok},
      {"among-others.qorva.test", "Verified", "INFO", ok},
      {"second-string.qorva.test", "Verified", "INFO", ok},
      // Over 512 bytes: truncated over UDP, asked again over TCP.
      {"large.qorva.test", "Verified", "INFO", ok},
      {"trailing-space.qorva.test", "TokenMismatch", "WARN", mismatch},
      {"upper-case.qorva.test", "TokenMismatch", "WARN", mismatch},
      {"split.qorva.test", "TokenMismatch", "WARN", mismatch},
      {"invalid-utf8.qorva.test", "TokenMismatch", "WARN", mismatch},
      // The NUL byte belongs to the string: nothing may stop reading at it.
      {"nul-byte.qorva.test", "TokenMismatch", "WARN", mismatch},
      {"empty-string.qorva.test", "TokenMismatch", "WARN", mismatch},
      {"no-txt.qorva.test", "NotFound", "DEBUG", absent},
      {"missing.qorva.test", "NotFound", "DEBUG", absent},
      {"alice.broken.test", "QueryFailed: DNS server returned general failure", "WARN",
       "DNS query failed for "},
      {"alice.example", "QueryFailed: DNS server refused query", "WARN", "DNS query failed for "},
      {std::string(64, 'a') + ".qorva.test", "QueryFailed: Misformatted domain name", "WARN",
       "DNS query failed for "},
  };
  auto verifier = verifier_for(server_.servers());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    log_.clear();
    EXPECT_EQ(c.result, describe(verifier.verify(challenge_for(c.domain))));
    ASSERT_FALSE(log_.events().empty());
    EXPECT_EQ(dns_event("DEBUG", "Querying DNS TXT record: _qorva." + c.domain),
              log_.events().front());
    // For a failure the resolver's text is appended. For "alice.example" this gives "DNS query
    // failed for alice.example: DNS server refused query".
    std::string last = c.message + c.domain;
    if (c.result.starts_with("QueryFailed: "))
      last += ": " + c.result.substr(std::string_view("QueryFailed: ").size());
    EXPECT_EQ(dns_event(c.level, last), log_.events().back());
  }
}

// The two strings of the split record are logged as two values and compared one at a time. Joining
// them would produce the exact value, which is why this must stay a mismatch.
TEST_F(DnsVerifierTest, EachCharacterStringIsComparedOnItsOwn) {
  auto verifier = verifier_for(server_.servers());
  EXPECT_EQ("TokenMismatch", describe(verifier.verify(challenge_for("split.qorva.test"))));
  const std::vector<LogEvent> expected = {
      dns_event("DEBUG", "Querying DNS TXT record: _qorva.split.qorva.test"),
      dns_event("DEBUG", "Found TXT record: qorva-verify="),
      dns_event("DEBUG", "Found TXT record: " + kToken),
      dns_event("WARN", "DNS TXT record found but token doesn't match for: split.qorva.test"),
  };
  EXPECT_EQ(expected, log_.events());
}

TEST_F(DnsVerifierTest, InvalidUtf8IsShownWithReplacementCharacter) {
  auto verifier = verifier_for(server_.servers());
  EXPECT_EQ("TokenMismatch", describe(verifier.verify(challenge_for("invalid-utf8.qorva.test"))));
  // The invalid byte reaches the log as U+FFFD, whose UTF-8 encoding is the three bytes appended
  // here; the comparison itself still uses the raw bytes.
  const LogEvent found = dns_event("DEBUG", "Found TXT record: " + kValue + "\xEF\xBF\xBD");
  const auto events = log_.events();
  EXPECT_NE(events.end(), std::ranges::find(events, found));
}

// Expiry is strictly after expires_at: a challenge whose expiry equals the current second is still
// looked up. The loop repeats the check when the second ticks during verify, since the verifier
// might then have judged it at the later second.
TEST_F(DnsVerifierTest, ChallengeExpiringThisVerySecondIsStillLookedUp) {
  auto verifier = verifier_for(server_.servers());
  auto challenge = challenge_for("exact.qorva.test");
  std::string result;
  // Repeated when the second changes during the check.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto before = now();
    challenge.expires_at = before;
    result = describe(verifier.verify(challenge));
    if (now() == before)
      break;
  }
  EXPECT_EQ("Verified", result);
}

// NotFound and QueryFailed end verify_with_retry after the first lookup even with three attempts
// and a 2-second pause: exactly one query event, and less time than a single pause.
TEST_F(DnsVerifierTest, RetryGivesTheFirstResultAtOnce) {
  auto verifier = verifier_for(server_.servers());
  const struct {
    const char* domain;
    std::string result;
  } cases[] = {
      {"missing.qorva.test", "NotFound"},
      {"alice.example", "QueryFailed: DNS server refused query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    log_.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto result = verifier.verify_with_retry(challenge_for(c.domain), 3, 2);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(c.result, describe(*result));
    EXPECT_EQ(1u, log_.count_starting("Querying DNS TXT record: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // no pause
  }
}

// The program checks from its main body, a coroutine on a runtime worker
// thread; the lookup blocks that thread and returns its result there.
TEST_F(DnsVerifierTest, WorksInsideTheRuntime) {
  asio::io_context runtime;
  auto outcome = asio::co_spawn(
      runtime,
      [this]() -> asio::awaitable<std::string> {
        auto verifier = verifier_for(server_.servers());
        co_return describe(verifier.verify(challenge_for("exact.qorva.test")));
      },
      asio::use_future);
  std::thread worker([&runtime] { runtime.run(); });
  EXPECT_EQ("Verified", outcome.get());
  worker.join();
}

// A closed port at the head of the list must not turn a reachable second server into a failure.
TEST_F(DnsVerifierTest, DeadFirstServerIsSkipped) {
  auto verifier = verifier_for(closed_dns_port() + "," + server_.servers());
  EXPECT_EQ("Verified", describe(verifier.verify(challenge_for("exact.qorva.test"))));
}

// With no listener at all, the outcome is the "Could not contact" text, distinct from the timeout
// text a silent port produces.
TEST(DnsVerifierFailureTest, NothingListening) {
  DnsLog log;
  auto verifier = verifier_for(closed_dns_port());
  EXPECT_EQ("QueryFailed: Could not contact DNS servers",
            describe(verifier.verify(challenge_for("alice.com"))));
  EXPECT_EQ(dns_event("WARN", "DNS query failed for alice.com: Could not contact DNS servers"),
            log.events().back());
}

// Each request waits for the timeout, then the lookup issues it once more:
// two timeouts in all, however many servers are listed.
TEST(DnsVerifierFailureTest, SilentServerTimesOutAfterTwoRequests) {
  // With a single server, both requests go to the same port, hence two datagrams and at least 600
  // ms from two 300 ms timeouts.
  SilentDnsPort silent;
  auto verifier = verifier_for(silent.servers(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("QueryFailed: Timeout while contacting DNS servers",
            describe(verifier.verify(challenge_for("alice.com"))));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(2, silent.take_datagrams());
}

// Only two requests are ever made, so the third server, though listed, receives nothing; the
// second is an IPv6 port, so both address families are exercised.
TEST(DnsVerifierFailureTest, SecondRequestGoesToTheNextServer) {
  SilentDnsPort first;
  SilentDnsPort second(/*ipv6=*/true);
  SilentDnsPort third;
  auto verifier =
      verifier_for(first.servers() + "," + second.servers() + "," + third.servers(), 300ms);
  EXPECT_EQ("QueryFailed: Timeout while contacting DNS servers",
            describe(verifier.verify(challenge_for("alice.com"))));
  EXPECT_EQ(1, first.take_datagrams());
  EXPECT_EQ(1, second.take_datagrams());
  EXPECT_EQ(0, third.take_datagrams());
}

TEST(DnsVerifierFailureTest, ExpiredChallengeSendsNothing) {
  SilentDnsPort silent;
  DnsLog log;
  auto verifier = verifier_for(silent.servers(), 300ms);
  auto challenge = challenge_for("alice.com");
  // One second in the past is already expired, unlike the equal-second case above.
  challenge.expires_at = now() - 1;
  EXPECT_EQ("Expired", describe(verifier.verify(challenge)));
  EXPECT_EQ(0, silent.take_datagrams());
  EXPECT_TRUE(log.events().empty());

  // The same challenge one hour from expiry does reach the port.
  challenge.expires_at = now() + 3600;
  // The same verifier and port then receive two datagrams, so the earlier zero comes from the
  // expiry check and not from an unreachable port.
  verifier.verify(challenge);
  EXPECT_EQ(2, silent.take_datagrams());
}

// The error text comes from verify_with_retry itself; neither a datagram nor a log event is
// produced.
TEST(DnsVerifierFailureTest, ZeroAttemptsIsAnErrorWithoutLookup) {
  SilentDnsPort silent;
  DnsLog log;
  auto verifier = verifier_for(silent.servers(), 300ms);
  const auto result = verifier.verify_with_retry(challenge_for("alice.com"), 0, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ("DNS verification failed after 0 retries: unknown error", result.error().message());
  EXPECT_EQ(0, silent.take_datagrams());
  EXPECT_TRUE(log.events().empty());
}

// A DNS answer to "_qorva.a.test" TXT holding `records`, each a type and its
// data, all under the asked name.
std::vector<std::uint8_t> answer_message(
    const std::vector<std::pair<int, std::vector<std::uint8_t>>>& records) {
  std::vector<std::uint8_t> m = {
      0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(records.size()), 0, 0, 0, 0};
  for (const std::string label : {"_qorva", "a", "test"}) {
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  }
  // The zero ends the question's name, followed by the question's type, the same 16 as kTxt below,
  // and its class.
  m.insert(m.end(), {0, 0, 16, 0, 1});
  for (const auto& [type, data] : records) {
    // The name is a pointer to the question's; class IN, TTL 60.
    m.insert(m.end(), {0xC0, 12, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                       static_cast<std::uint8_t>(data.size())});
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}

// One length byte then the text, so the text must be under 256 bytes.
std::vector<std::uint8_t> character_string(const std::string& text) {
  std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(text.size())};
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

// Judged apart from the lookup, since the DNS server of the fixture does not
// load a TXT record without any character-string.
TEST(JudgeTxtMessageTest, RecordWithoutCharacterStringIsAMismatch) {
  constexpr int kA = 1;
  constexpr int kTxt = 16;
  const struct {
    const char* what;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> records;
    std::string result;
  } cases[] = {
      {"TXT with RDLENGTH 0", {{kTxt, {}}}, "TokenMismatch"},
      {"two of them", {{kTxt, {}}, {kTxt, {}}}, "TokenMismatch"},
      {"one beside the value", {{kTxt, {}}, {kTxt, character_string(kValue)}}, "Verified"},
      {"an A record only", {{kA, {127, 0, 0, 1}}}, "NotFound"},
      {"no record", {}, "NotFound"},
  };
  const auto challenge = challenge_for("a.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, describe(judge_txt_message(challenge, answer_message(c.records))));
  }
}

// The register dialogue: the user publishes the record while the program
// waits, then the lookup finds it.
TEST(DnsVerifierPublishTest, RecordPublishedWhileTheServerRunsIsFound) {
  DnsServer server;
  DnsLog log;
  const auto challenge = DnsChallenge::create("alice.com");
  ASSERT_TRUE(challenge);
  auto verifier = verifier_for(server.servers());
  EXPECT_EQ("NotFound", describe(verifier.verify(*challenge)));

  server.add_txt(challenge->txt_record_name(),
                 {"say \"hi\" \\ \xff", challenge->expected_txt_value()});
  log.clear();
  EXPECT_EQ("Verified", describe(verifier.verify(*challenge)));
  const LogEvent found = dns_event("DEBUG", "Found TXT record: say \"hi\" \\ \xEF\xBF\xBD");
  const auto events = log.events();
  EXPECT_NE(events.end(), std::ranges::find(events, found));
}

}  // namespace
}  // namespace qorva::registry::dns_proof
