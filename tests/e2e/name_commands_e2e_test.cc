// The register and resolve commands, run as the built program against a
// registry file in a temporary data directory. Every registration that gets
// as far as the registry costs three 1 GiB Argon2id evaluations, so each
// test registers little and checks much.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/node_id.h"
#include "crypto/keypair.h"
#include "support/dns_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qorva::testing {
namespace {

// SHA3-256 of "alice.qorva".
constexpr char kAliceId[] = "55be0a8467d9704c5e3ce17aee3006f5b7f2f1221fbeb2af88d21185cae501ec";

std::vector<int> bytes_of(const std::string& hex) {
  std::vector<int> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The registry file's text for one member.
std::string file_with(const std::string& key, const std::vector<int>& bytes) {
  std::string text = "{\n  \"" + key + "\": [\n";
  for (std::size_t i = 0; i < bytes.size(); ++i)
    text += "    " + std::to_string(bytes[i]) + (i + 1 < bytes.size() ? ",\n" : "\n");
  return text + "  ]\n}";
}

// The resident memory of a running process, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  ADD_FAILURE() << "no VmRSS for " << pid;
  return -1;
}

class NameCommandsE2eTest : public ::testing::Test {
 protected:
  ProcessOptions options(std::vector<std::string> args, std::string input = "") const {
    ProcessOptions o = qorva_in(data_.path(), std::move(args));
    o.input = std::move(input);
    return o;
  }
  ProcessResult run(std::vector<std::string> args, std::string input = "") const {
    return run_process(options(std::move(args), std::move(input)));
  }
  std::string registry() const { return data_.read("qorva/registry.json"); }
  void write_registry(const std::string& text) const { data_.write("qorva/registry.json", text); }

  TempDir data_;
};

// The first registration creates the file; resolve reads the ID back; a
// second registration of the same name does all the work and is refused.
TEST_F(NameCommandsE2eTest, RegisterThenResolveThenRegisterAgain) {
  // Entries a registration cannot rebuild: resolve still finds them, and the
  // next registration drops them from the file.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i)
    thirty_two += i == 0 ? "5" : ",5";
  write_registry(R"({"short.qorva": [1, 2, 3], "a.b.c": [)" + thirty_two + "]}");
  const auto short_id = run({"resolve", "-n", "short.qorva"});
  EXPECT_EQ(0, short_id.exit_code);
  EXPECT_EQ("✅ Resolved: short.qorva → 010203\n   Full node_id: 010203\n", short_id.out);

  const auto registered = run({"register", "-n", "alice"});
  EXPECT_EQ(0, registered.exit_code) << registered.err;
  EXPECT_EQ(
      "🔒 Computing Argon2id PoW (difficulty=4, ~8s)...\n"
      "✅ PoW verified - Sybil attack prevented\n"
      "\n"
      "✅ Registered: alice.qorva → 55be0a8467d9704c\n"
      "   Security: ✅ PoW verified, ⚠️ N/A DNS verified\n",
      registered.out);
  EXPECT_EQ("", registered.err);
  const std::string saved = file_with("alice.qorva", bytes_of(kAliceId));
  EXPECT_EQ(saved, registry());

  const auto resolved = run({"resolve", "-n", "alice.qorva"});
  EXPECT_EQ(0, resolved.exit_code);
  EXPECT_EQ(std::string("✅ Resolved: alice.qorva → 55be0a8467d9704c\n   Full node_id: ") +
                kAliceId + "\n",
            resolved.out);
  EXPECT_EQ("", resolved.err);

  // resolve takes the full name as typed: no suffix is added.
  const auto bare = run({"resolve", "-n", "alice"});
  EXPECT_EQ(0, bare.exit_code);
  EXPECT_EQ("❌ Name not found: alice\n", bare.out);

  const auto again = run({"register", "-n", "alice"});
  EXPECT_EQ(1, again.exit_code);
  EXPECT_EQ(
      "🔒 Computing Argon2id PoW (difficulty=4, ~8s)...\n"
      "✅ PoW verified - Sybil attack prevented\n",
      again.out);
  EXPECT_EQ("Error: Name already registered: alice.qorva\n", again.err);
  EXPECT_EQ(saved, registry());
}

TEST_F(NameCommandsE2eTest, RefusalsAndSuffixesWithoutDnsProof) {
  // --no-pow is refused before any work, with nothing on standard output.
  const auto no_pow = run({"register", "-n", "bob", "--no-pow"});
  EXPECT_EQ(1, no_pow.exit_code);
  EXPECT_EQ("", no_pow.out);
  EXPECT_EQ(
      "❌ ERROR: --no-pow deprecated. PoW required to prevent Sybil attacks.\n"
      "Error: Registration rejected\n",
      no_pow.err);

  // A domain suffix may not skip its DNS proof; the refusal follows the PoW.
  const auto skip_com = run({"register", "-n", "bob", "-s", "com", "--skip-dns-verify"});
  EXPECT_EQ(1, skip_com.exit_code);
  EXPECT_EQ(
      "🔒 Computing Argon2id PoW (difficulty=4, ~8s)...\n"
      "✅ PoW verified - Sybil attack prevented\n",
      skip_com.out);
  EXPECT_EQ(
      "❌ ERROR: --skip-dns-verify deprecated. DNS proof required for domains.\n"
      "   Prevents domain squatting on bob.com\n"
      "Error: Registration rejected\n",
      skip_com.err);

  // A suffix outside the allowed list is refused by the registry, after the PoW.
  const auto unsupported = run({"register", "-n", "bob", "-s", "xyz"});
  EXPECT_EQ(1, unsupported.exit_code);
  EXPECT_EQ(
      "Error: Unsupported suffix: xyz. Allowed: [\"tru\", \"act\", \"qorva\", \"com\", \"org\", "
      "\"edu\", \"today\"]\n",
      unsupported.err);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "qorva" / "registry.json"));

  // edu is allowed and no domain: the flag is ignored, no dialogue happens.
  const auto edu =
      run({"register", "-n", "bob", "-s", "edu", "--skip-dns-verify", "--pow-difficulty", "0"});
  EXPECT_EQ(0, edu.exit_code) << edu.err;
  EXPECT_EQ(
      "🔒 Computing Argon2id PoW (difficulty=0, ~0s)...\n"
      "✅ PoW verified - Sybil attack prevented\n"
      "\n"
      "✅ Registered: bob.edu → 6e48f9d52aceaa1a\n"
      "   Security: ✅ PoW verified, ⚠️ N/A DNS verified\n",
      edu.out);
  EXPECT_EQ("", edu.err);
}

// A registry file that cannot be read stops both commands before any work,
// and is never overwritten.
TEST_F(NameCommandsE2eTest, BrokenRegistryFileIsReportedAndLeftAlone) {
  const std::string broken = "{\n  \"alice.qorva\": [\n    1,\n    256\n  ]\n}";
  write_registry(broken);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"register", "-n", "bob"},
                                             {"register", "-n", "bob", "--no-pow"},
                                             {"resolve", "-n", "x"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const auto result = run(args);
    EXPECT_EQ(1, result.exit_code);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Error: invalid value: 256, expected an integer from 0 to 255 at line 4 column 5\n",
              result.err);
  }
  EXPECT_EQ(broken, registry());
}

// Two registrations that run at the same time on one file both survive: the
// save re-reads the file under a lock.
TEST_F(NameCommandsE2eTest, ConcurrentRegistrationsBothSurvive) {
  write_registry(file_with("alice.qorva", bytes_of(kAliceId)));
  BackgroundProcess bob(options({"register", "-n", "bob"}));
  BackgroundProcess carol(options({"register", "-n", "carol"}));
  const auto bob_result = bob.wait(std::chrono::minutes(2));
  const auto carol_result = carol.wait(std::chrono::minutes(2));
  EXPECT_EQ(0, bob_result.exit_code) << bob_result.err;
  EXPECT_EQ(0, carol_result.exit_code) << carol_result.err;

  for (const auto* name : {"alice.qorva", "bob.qorva", "carol.qorva"}) {
    SCOPED_TRACE(name);
    const auto resolved = run({"resolve", "-n", name});
    EXPECT_TRUE(resolved.out.starts_with(std::string("✅ Resolved: ") + name)) << resolved.out;
  }
}

// The DNS dialogue against a real DNS server on loopback: the test reads the
// token from the prompt, publishes the record (or not), then presses Enter.
class DnsDialogueE2eTest : public NameCommandsE2eTest {
 protected:
  // `register` for name.suffix, stopped at the prompt: the prompt has to
  // reach a pipe before the program waits for its line.
  // `servers`: the QORVA_DNS_SERVERS value, the test's DNS server if empty.
  std::unique_ptr<BackgroundProcess> start_register(const std::string& name,
                                                    const std::string& suffix,
                                                    const std::string& servers = "") {
    auto o = options({"register", "-n", name, "-s", suffix});
    o.env["QORVA_DNS_SERVERS"] = servers.empty() ? dns_.servers() : servers;
    o.env["QORVA_DNS_TIMEOUT_MS"] = "300";
    o.close_input = false;
    auto process = std::make_unique<BackgroundProcess>(o);
    EXPECT_TRUE(
        process->wait_for_output("Add TXT record, then press Enter...\n", std::chrono::minutes(2)))
        << process->out();
    return process;
  }

  static std::string token_in(const std::string& out) {
    const std::string label = "   Token: ";
    const auto at = out.find(label);
    return at == std::string::npos ? "" : out.substr(at + label.size(), 64);
  }

  static std::string dialogue(const std::string& full_name, const std::string& token) {
    return "🔒 Computing Argon2id PoW (difficulty=4, ~8s)...\n"
           "✅ PoW verified - Sybil attack prevented\n"
           "\n"
           "🔍 DNS Ownership Verification\n"
           "   Domain: " +
           full_name +
           "\n"
           "   TXT Record: _qorva." +
           full_name +
           "\n"
           "   Token: " +
           token +
           "\n"
           "   Expected: qorva-verify=" +
           token +
           "\n"
           "\n"
           "⚠️  Add TXT record, then press Enter...\n";
  }

  DnsServer dns_;
  SilentDnsPort silent_;
};

TEST_F(DnsDialogueE2eTest, PublishedRecordRegistersTheDomainName) {
  auto process = start_register("alice", "com");
  // The proof's 1 GiB of working memory is not held while the user acts.
  const long resident = resident_kib(process->pid());
  EXPECT_GT(resident, 0);
  EXPECT_LT(resident, 256 * 1024);
  const std::string token = token_in(process->out());
  ASSERT_EQ(64u, token.size()) << process->out();
  dns_.add_txt("_qorva.alice.com", {"qorva-verify=" + token});
  ASSERT_TRUE(process->write_input("\n"));
  const auto result = process->wait(std::chrono::minutes(2));

  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_EQ(dialogue("alice.com", token) +
                "✅ DNS verified - domain squatting prevented\n"
                "\n"
                "✅ Registered: alice.com → " +
                short_node_id(crypto::keypair::sha3_256("alice.com")) +
                "\n"
                "   Security: ✅ PoW verified, ✅ DNS verified\n",
            result.out);
  EXPECT_EQ("", result.err);
  EXPECT_TRUE(run({"resolve", "-n", "alice.com"}).out.starts_with("✅ Resolved: alice.com → "));
}

TEST_F(DnsDialogueE2eTest, EveryOtherOutcomeEndsTheCommandAndWritesNothing) {
  struct Case {
    std::string name, suffix;
    // What the test publishes; nullopt: nothing, and it closes standard
    // input instead of pressing Enter.
    std::optional<std::string> published;
    std::string after_prompt;  // the rest of standard output
    std::string error;         // {} stands for the token
    std::string servers;       // empty: the test's DNS server
  } cases[] = {
      {"bob", "com", std::nullopt, "",
       "Error: DNS TXT not found: _qorva.bob.com → \"qorva-verify={}\"\n", ""},
      {"carol", "org", "qorva-verify=" + std::string(64, 'f'), "", "Error: DNS token mismatch\n",
       ""},
      // net calls for the proof but is no allowed suffix: the registry
      // refuses it only after the dialogue succeeded.
      {"dave", "net", "qorva-verify={}", "✅ DNS verified - domain squatting prevented\n",
       "Error: Unsupported suffix: net. Allowed: [\"tru\", \"act\", \"qorva\", \"com\", "
       "\"org\", \"edu\", \"today\"]\n",
       ""},
      // A lookup that fails is no proof, whatever the record would say.
      {"erin", "com", "qorva-verify={}", "",
       "Error: DNS query failed: Could not contact DNS servers\n", closed_dns_port()},
      {"frank", "com", "qorva-verify={}", "",
       "Error: DNS query failed: Timeout while contacting DNS servers\n", silent_.servers()},
  };
  const auto with_token = [](std::string text, const std::string& token) {
    if (const auto at = text.find("{}"); at != std::string::npos)
      text.replace(at, 2, token);
    return text;
  };
  for (const auto& c : cases) {
    const std::string full_name = c.name + "." + c.suffix;
    SCOPED_TRACE(full_name);
    auto process = start_register(c.name, c.suffix, c.servers);
    const std::string token = token_in(process->out());
    if (c.published) {
      dns_.add_txt("_qorva." + full_name, {with_token(*c.published, token)});
      ASSERT_TRUE(process->write_input("any text the user types\n"));
    } else {
      process->close_input();
    }
    const auto result = process->wait(std::chrono::minutes(2));
    EXPECT_EQ(1, result.exit_code);
    EXPECT_EQ(dialogue(full_name, token) + c.after_prompt, result.out);
    EXPECT_EQ(with_token(c.error, token), result.err);
  }
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "qorva" / "registry.json"));
}

// The prompt's line is skipped as it arrives and never held: a line of 256 MiB
// costs the program no memory.
TEST_F(DnsDialogueE2eTest, ALongLineAtThePromptIsNotHeld) {
  auto process = start_register("gina", "com", closed_dns_port());
  const long at_prompt = resident_kib(process->pid());
  const std::string mebibyte(1 << 20, '\0');
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(process->write_input(mebibyte));
  // The pipe holds at most a few pages: the program has read all the rest.
  EXPECT_LT(resident_kib(process->pid()) - at_prompt, 64 * 1024);
  ASSERT_TRUE(process->write_input("\n"));
  const auto result = process->wait(std::chrono::minutes(2));
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("Error: DNS query failed: Could not contact DNS servers\n", result.err);
}

}  // namespace
}  // namespace qorva::testing
