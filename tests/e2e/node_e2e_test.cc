// The built program's node commands: start with a real listener, SIGINT and
// the registry file; status.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "main/registry_file.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qorva::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStarting = "🜛 Starting QORVA Node...\n";
constexpr const char* kAlreadyRegistered = "✅ qorva.org already registered\n";

// Opens a TCP connection to 127.0.0.1:port and closes it again.
bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct ListeningSocket {
  std::uint16_t port = 0;
  bool close_on_exec = false;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The TCP sockets that process `pid` listens on, found through /proc: its
// descriptors name socket inodes, and the kernel's TCP tables give each
// listening inode's port.
std::vector<ListeningSocket> listening_sockets(pid_t pid) {
  std::map<std::string, std::uint16_t> listening_ports;  // inode -> port
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A")
        continue;  // TCP_LISTEN
      listening_ports[inode] =
          static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  std::vector<ListeningSocket> sockets;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:["))
      continue;
    const auto found = listening_ports.find(target.substr(8, target.size() - 9));
    if (found == listening_ports.end())
      continue;
    // fdinfo gives the open flags in octal; O_CLOEXEC is 02000000.
    const std::string info = read_text(proc / "fdinfo" / entry.path().filename());
    const auto flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
    sockets.push_back({found->second, (flags & 02000000) != 0});
  }
  return sockets;
}

// Sets an environment variable of this process for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool is_log_line(const std::string& line) {
  static const std::regex timestamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z )");
  return std::regex_search(line, timestamp);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The short node ID in a "✅ Registered: qorva.org → {}" line, or "".
std::string registered_id(const std::string& out) {
  static const std::regex registered("✅ Registered: qorva\\.org → ([0-9a-f]{16})\n");
  std::smatch match;
  return std::regex_search(out, match, registered) ? match[1].str() : "";
}

class NodeE2eTest : public ::testing::Test {
 protected:
  ProcessOptions options(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env = {}) const {
    return qorva_in(data_.path(), std::move(args), std::move(env));
  }

  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) const {
    return run_process(options(std::move(args), std::move(env)));
  }

  std::filesystem::path registry_path() const { return data_.path() / "qorva" / "registry.json"; }

  // The registry file as name -> full hexadecimal node ID.
  std::map<std::string, std::string> registry() const {
    const auto json = nlohmann::json::parse(read_text(registry_path()), nullptr, false);
    std::map<std::string, std::string> entries;
    if (!json.is_object())
      return entries;
    for (const auto& [name, bytes] : json.items()) {
      std::string hex;
      for (const auto& byte : bytes)
        hex += fmt::format("{:02x}", byte.get<int>());
      entries[name] = hex;
    }
    return entries;
  }

  TempDir data_;
};

// status reports a node of its own, never started, and leaves the registry alone.
TEST_F(NodeE2eTest, StatusShowsAFreshNodeEachRunAndTouchesNoRegistry) {
  static const std::regex status_lines(
      "QORVA Node Status:\n"
      "  Protocol Version: 1\\.0\\.0\n"
      "  Node ID: ([0-9a-f]{16})\n"
      "  Listening: false\n"
      "  Peers: 0\n"
      "  Routes: 0\n");
  std::vector<std::string> ids;
  for (int run_index = 0; run_index < 2; ++run_index) {
    const auto result = run({"status"});
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ("", result.err);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.out, match, status_lines)) << result.out;
    ids.push_back(match[1].str());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(std::filesystem::is_empty(data_.path()));

  // A registry file it cannot parse makes no difference, since it is not read.
  data_.write("qorva/registry.json", "not json");
  const auto result = run({"status"});
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("", result.err);
  EXPECT_EQ("not json", data_.read("qorva/registry.json"));
}

// start listens with close-on-exec until SIGINT, then exits 0 after exactly three lines.
TEST_F(NodeE2eTest, StartListensUntilInterruptedAndPrintsThreeLines) {
  BackgroundProcess node(options({"start", "-l", "127.0.0.1:0"}));
  ASSERT_TRUE(node.wait_for_output("QORVA Node running on 127.0.0.1:0\n", 30s)) << node.out();
  const auto sockets = listening_sockets(node.pid());
  ASSERT_EQ(1u, sockets.size());
  EXPECT_NE(0, sockets[0].port);
  EXPECT_TRUE(sockets[0].close_on_exec);
  EXPECT_TRUE(can_connect(sockets[0].port));

  // Interrupted right after the running line.
  node.send_signal(SIGINT);
  const auto result = node.wait();
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("", result.err);
  const std::string id = registered_id(result.out);
  EXPECT_EQ(std::string(kStarting) + "✅ Registered: qorva.org → " + id +
                "\nQORVA Node running on 127.0.0.1:0\n",
            result.out);
  EXPECT_FALSE(can_connect(sockets[0].port));

  // The registry now maps the reserved name to this run's node ID.
  const auto entries = registry();
  ASSERT_EQ(1u, entries.size());
  ASSERT_TRUE(entries.contains("qorva.org"));
  EXPECT_EQ(64u, entries.at("qorva.org").size());
  EXPECT_EQ(id, entries.at("qorva.org").substr(0, 16));
}

// With SPDLOG_LEVEL=info the node's events fall between the command's lines, in order.
TEST_F(NodeE2eTest, LogEventsAppearInOrderWithColourUnlessNoColor) {
  for (const bool no_color : {true, false}) {
    SCOPED_TRACE(no_color ? "NO_COLOR=1" : "colour");
    std::map<std::string, std::optional<std::string>> env = {{"SPDLOG_LEVEL", "info"}};
    if (no_color)
      env["NO_COLOR"] = "1";
    BackgroundProcess node(options({"start", "-l", "127.0.0.1:0"}, env));
    ASSERT_TRUE(node.wait_for_output("QORVA Node running on 127.0.0.1:0\n", 30s)) << node.out();
    node.send_signal(SIGINT);
    const auto result = node.wait();
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ("", result.err);

    std::vector<LogEvent> lines;
    for (const auto& line : split_lines(result.out)) {
      if (!is_log_line(line)) {
        EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
        lines.push_back({"", "", line});
        continue;
      }
      // Colour wraps the level only; parse what is left.
      EXPECT_EQ(no_color, line.find('\x1b') == std::string::npos) << line;
      lines.push_back(parse_log_line(std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "")));
    }
    // The short ID of the "Node ID: {}" event; the first run registers the
    // reserved name with it, the second finds the name.
    std::string node_id;
    if (lines.size() > 2 && lines[2].message.starts_with("Node ID: "))
      node_id = lines[2].message.substr(9);
    EXPECT_EQ(16u, node_id.size());
    const std::string reserved =
        no_color ? "✅ Registered: qorva.org → " + node_id : "✅ qorva.org already registered";
    const std::string core = "qorva::core";
    const std::vector<LogEvent> expected = {
        {"", "", "🜛 Starting QORVA Node..."},
        {"INFO", core, "🜛 Initializing QORVA Node v1.0.0..."},
        {"INFO", core, "Node ID: " + node_id},
        {"INFO", core, "QORVA Node initialized successfully"},
        {"", "", reserved},
        {"INFO", core, "Starting QORVA node on 127.0.0.1:0..."},
        {"INFO", "qorva::netstack::transport", "QORVA transport listening on 127.0.0.1:0"},
        {"INFO", "qorva::netstack::discovery", "Starting QORVA peer discovery..."},
        {"INFO", core, "QORVA node is now accepting connections"},
        {"", "", "QORVA Node running on 127.0.0.1:0"},
        {"WARN", core, "Shutting down QORVA node..."},
        {"INFO", core, "QORVA node shutdown complete"},
    };
    EXPECT_EQ(expected, lines);
  }
}

// A second node on a port in use fails with the system's text; the first keeps running.
TEST_F(NodeE2eTest, ASecondStartOnAnAddressInUseFailsAndTheFirstRunsOn) {
  const std::uint16_t port = free_port();
  ASSERT_NE(0, port);
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  BackgroundProcess first(options({"start", "-l", listen}));
  ASSERT_TRUE(first.wait_for_output("QORVA Node running on " + listen + "\n", 30s)) << first.out();
  EXPECT_TRUE(can_connect(port));

  const auto second = run({"start", "-l", listen});
  EXPECT_EQ(1, second.exit_code);
  EXPECT_EQ(std::string(kStarting) + kAlreadyRegistered, second.out);
  EXPECT_EQ("Error: Address already in use\n", second.err);

  EXPECT_TRUE(can_connect(port));
  first.send_signal(SIGINT);
  const auto result = first.wait();
  EXPECT_EQ(0, result.exit_code);
  EXPECT_TRUE(result.out.ends_with("QORVA Node running on " + listen + "\n")) << result.out;
}

// A host name is refused after the reserved name is ensured, which keeps every other entry.
TEST_F(NodeE2eTest, TheReservedNameIsAddedOnceAndOtherEntriesStay) {
  // One valid entry and one that no registration would accept; start keeps both.
  std::string alice = "[";
  for (int i = 0; i < 32; ++i)
    alice += fmt::format("{}{}", i == 0 ? "" : ",", i);
  alice += "]";
  data_.write("qorva/registry.json", R"({"alice.qorva": )" + alice + R"(, "a.b.c": [1, 2, 3]})");

  const auto first = run({"start", "-l", "localhost:8080"});
  EXPECT_EQ(1, first.exit_code);
  const std::string id = registered_id(first.out);
  EXPECT_EQ(std::string(kStarting) + "✅ Registered: qorva.org → " + id + "\n", first.out);
  EXPECT_EQ("Error: invalid socket address syntax\n", first.err);
  const auto entries = registry();
  EXPECT_EQ(3u, entries.size());
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
            entries.at("alice.qorva"));
  EXPECT_EQ("010203", entries.at("a.b.c"));
  EXPECT_EQ(id, entries.at("qorva.org").substr(0, 16));

  // Found by exact name, whatever ID it maps to: the file is not written again.
  const auto before = data_.read("qorva/registry.json");
  const auto second = run({"start", "-l", "localhost:8080"});
  EXPECT_EQ(1, second.exit_code);
  EXPECT_EQ(std::string(kStarting) + kAlreadyRegistered, second.out);
  EXPECT_EQ("Error: invalid socket address syntax\n", second.err);
  EXPECT_EQ(before, data_.read("qorva/registry.json"));
}

// start's read-modify-write of the registry waits for another holder of the
// registry lock, so an entry that holder saves is not lost.
TEST_F(NodeE2eTest, TheReservedNameStepWaitsForTheRegistryLock) {
  // The lock and the registry functions find the file through the
  // environment of this process.
  const ScopedEnv data_home("XDG_DATA_HOME", data_.path().string());

  std::optional<BackgroundProcess> node;
  // Stand in for a register command's save step, between its load and its
  // save.
  const auto updated = app::update_registry([&](registry::RegistryMap& map) -> Result<app::Edit> {
    node.emplace(options({"start", "-l", "localhost:8080"}));
    EXPECT_TRUE(node->wait_for_output(kStarting, 30s));
    // Give it time to reach the lock; it must not get past it.
    EXPECT_FALSE(node->wait_for_output("✅", 500ms)) << node->out();
    map["alice.qorva"] = std::vector<std::uint8_t>(32, 7);
    return app::Edit::changed;
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  const auto result = node->wait();
  EXPECT_EQ(1, result.exit_code);
  EXPECT_FALSE(registered_id(result.out).empty()) << result.out;
  const auto entries = registry();
  EXPECT_EQ(2u, entries.size());
  EXPECT_TRUE(entries.contains("alice.qorva"));
  EXPECT_TRUE(entries.contains("qorva.org"));
}

}  // namespace
}  // namespace qorva::testing
