#include "main/registry_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "support/env_override.h"
#include "support/plain_registry_reading.h"
#include "support/temp_dir.h"

namespace qorva::app {
namespace {

namespace fs = std::filesystem;
using registry::RegistryMap;
using Bytes = std::vector<std::uint8_t>;
using testing::EnvOverride;

Bytes counting_bytes(std::size_t n) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Every test works on a registry file under its own temporary data directory.
class RegistryFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "qorva" / "registry.json"; }
  void write_file(const std::string& text) { dir_.write("qorva/registry.json", text); }
  std::string read_file() const { return dir_.read("qorva/registry.json"); }

  testing::TempDir dir_;
  EnvOverride data_home_{"XDG_DATA_HOME", dir_.path().string()};
};

TEST(RegistryPathTest, DataHomeThenHomeThenWorkingDirectory) {
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"/data", "/home/u", "/data/qorva/registry.json"},
      {std::nullopt, "/home/u", "/home/u/.local/share/qorva/registry.json"},
      {"rel", std::nullopt, "rel/qorva/registry.json"},
      {"", std::nullopt, "qorva/registry.json"},
      {"/bad\xFF", "/home/u", "/home/u/.local/share/qorva/registry.json"},
      {std::nullopt, "/bad\xFF", "qorva_registry.json"},
      {std::nullopt, std::nullopt, "qorva_registry.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EnvOverride data_home("XDG_DATA_HOME", c.data_home);
    EnvOverride home("HOME", c.home);
    EXPECT_EQ(c.expected, get_registry_path());
  }
}

TEST_F(RegistryFileTest, WritesTheFixedLayout) {
  ASSERT_TRUE(save_registry({}));
  EXPECT_EQ("{}", read_file());

  ASSERT_TRUE(save_registry({{"alice.qorva", counting_bytes(32)}}));
  std::string expected = "{\n  \"alice.qorva\": [\n";
  for (int i = 0; i < 32; ++i)
    expected += "    " + std::to_string(i) + (i < 31 ? ",\n" : "\n");
  expected += "  ]\n}";
  EXPECT_EQ(expected, read_file());

  ASSERT_TRUE(save_registry({
      {"x", {}},
  }));
  EXPECT_EQ("{\n  \"x\": []\n}", read_file());

  ASSERT_TRUE(save_registry({{"big", {255, 100, 99, 10, 9}}}));
  EXPECT_EQ("{\n  \"big\": [\n    255,\n    100,\n    99,\n    10,\n    9\n  ]\n}", read_file());
}

TEST_F(RegistryFileTest, EscapesKeysAsJsonRequiresAndNoFurther) {
  const std::string key = "q\"b\\s\bt\tn\nf\fr\r\x01\x1f/\x7f\xC3\xA9\xF0\x9F\x9C\x9B";
  ASSERT_TRUE(save_registry({{key, {}}}));
  EXPECT_EQ(
      "{\n  \"q\\\"b\\\\s\\bt\\tn\\nf\\fr\\r\\u0001\\u001f/\x7f\xC3\xA9\xF0\x9F\x9C\x9B\": []\n}",
      read_file());
  const auto loaded = load_registry();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((RegistryMap{{key, {}}}), *loaded);
}

TEST_F(RegistryFileTest, RoundTripsAndSavesWhatItLoadedByteForByte) {
  const RegistryMap map = {{"alice.qorva", counting_bytes(32)},
                           {"bob.com", Bytes(32, 255)},
                           {"short.x", {7}},
                           {"a.b.c", Bytes(33, 1)},
                           {"", {}}};
  ASSERT_TRUE(save_registry(map));
  const auto loaded = load_registry();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(map, *loaded);

  const std::string one_member = "{\n  \"k\": [\n    1,\n    2\n  ]\n}";
  write_file(one_member);
  const auto reloaded = load_registry();
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(save_registry(*reloaded));
  EXPECT_EQ(one_member, read_file());
}

TEST_F(RegistryFileTest, ReadsAnyWhitespaceAndTheLastOfTwoEqualKeys) {
  write_file(" \t\r\n{ \"a\" :[ 1 ,2] ,\"b\":[],\"a\":\n[3]}\n\n ");
  const auto loaded = load_registry();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((RegistryMap{{"a", {3}}, {"b", {}}}), *loaded);

  const auto found = lookup_registry("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::optional<Bytes>(Bytes{3}), *found);
  const auto missing = lookup_registry("c");
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::nullopt, *missing);
}

TEST_F(RegistryFileTest, MissingFileIsAnEmptyRegistryAndTheFirstSaveCreatesDirectories) {
  const auto loaded = load_registry();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  const auto found = lookup_registry("alice.qorva");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::nullopt, *found);
  EXPECT_FALSE(fs::exists(dir_.path() / "qorva"));  // reading creates nothing

  ASSERT_TRUE(save_registry({{"a.b", {1}}}));
  EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(RegistryFileTest, MalformedFilesAreErrorsNamingLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"  \n ",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 2 column 1"},
      {"[]", "invalid type: array, expected a JSON object at line 1 column 1"},
      {"\"x\"", "invalid type: string, expected a JSON object at line 1 column 3"},
      {"7", "invalid type: number, expected a JSON object at line 1 column 1"},
      {"{\"a\": 1}", "invalid type: number, expected an array of byte values at line 1 column 7"},
      {"{\"a\": {}}", "invalid type: object, expected an array of byte values at line 1 column 7"},
      {"{\"a\": null}", "invalid type: null, expected an array of byte values at line 1 column 10"},
      {"{\"a\": [256]}",
       "invalid value: 256, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"a\": [-1]}", "invalid value: -1, expected an integer from 0 to 255 at line 1 column 9"},
      {"{\"a\": [-0]}", "invalid value: -0, expected an integer from 0 to 255 at line 1 column 9"},
      {"{\"a\": [1.0]}",
       "invalid value: 1.0, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"a\": [1.5]}",
       "invalid value: 1.5, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"a\": [1e2]}",
       "invalid value: 1e2, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"a\": [1e400]}",
       "invalid value: 1e400, expected an integer from 0 to 255 at line 1 column 12"},
      {"{\"a\": [\"1\"]}",
       "invalid type: string, expected an integer from 0 to 255 at line 1 column 10"},
      {"{\"a\": [true]}",
       "invalid type: boolean, expected an integer from 0 to 255 at line 1 column 11"},
      {"{\"a\": [[1]]}",
       "invalid type: array, expected an integer from 0 to 255 at line 1 column 8"},
      {"{\n  \"a\": [\n    1,\n    -7\n  ]\n}",
       "invalid value: -7, expected an integer from 0 to 255 at line 4 column 6"},
      // Columns count characters, not bytes.
      {"{\"\xC3\xA9\": 1}",
       "invalid type: number, expected an array of byte values at line 1 column 7"},
      {"{\"a\": [1,",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 9"},
      {"{\"a\" [1]}",
       "syntax error while parsing object separator - unexpected '['; expected ':' at line 1 "
       "column 6"},
      {"{} x",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 column "
       "4"},
      {"{}{}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column "
       "3"},
      {"{} \xC3\xA9",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 column "
       "4"},
      // What the parser would skip, stop at or report elsewhere.
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
      {std::string("{}\0", 3), "unexpected NUL byte at line 1 column 3"},
      {std::string("{\"a\0\": []}", 10), "unexpected NUL byte at line 1 column 4"},
      {std::string("{\n\0", 3), "unexpected NUL byte at line 2 column 1"},
      {"{\"\xFF\": []}", "invalid UTF-8 at line 1 column 3"},
      {"{\"\xED\xA0\x80\": []}", "invalid UTF-8 at line 1 column 3"},
      {"{} \xFF", "invalid UTF-8 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    const auto loaded = load_registry();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(c.message, loaded.error().message());
    // The lookup validates the whole file the same way.
    const auto found = lookup_registry("a");
    ASSERT_FALSE(found);
    EXPECT_EQ(c.message, found.error().message());
  }
}

// The reader takes shortcuts through arrays of byte values and whitespace;
// on any text it must agree with the plain reading.
TEST(RegistryTextTest, AgreesWithAPlainReadingOnMutatedTexts) {
  const std::string seeds[] = {
      "{\n  \"alice.qorva\": [\n    0,\n    17,\n    255\n  ],\n  \"bob.com\": []\n}",
      "{\"a\":[1,2,3],\"b\":[],\"a\":[250]}",
      " {\t\"k\"\r\n:\n[ 9 ,\t10\n, 199 ] } ",
      "{\"q\\\"\\\\\\u0041[1]\": [100], \"[2, 3]\": [2]}",
      "{\"x\": [[1]], \"y\": {}, \"z\": [1.5, -0, 1e2]}",
  };
  const std::string alphabet(
      "0123456789,[]{}\"\\-+.eE :\n\t\r\0\xFF\xC3\xA9"
      "au",
      33);
  std::mt19937 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size())
            text[at] = c;
          break;
        default:
          if (at < text.size())
            text.erase(at, 1);
      }
    }
    const auto expected = testing::plain_registry_reading(text);
    const auto read = parse_registry_text(text);
    ASSERT_EQ(expected.has_value(), read.has_value())
        << ::testing::PrintToString(text) << (read ? "" : read.error().message());
    if (expected) {
      ASSERT_EQ(*expected, *read) << ::testing::PrintToString(text);
    }
  }
}

TEST_F(RegistryFileTest, UnreadableFileIsAnOperatingSystemError) {
  fs::create_directories(file());
  const auto loaded = load_registry();
  ASSERT_FALSE(loaded);
  EXPECT_EQ("Is a directory", loaded.error().message());
}

TEST_F(RegistryFileTest, SaveReplacesTheFileKeepingItsModeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(save_registry({}));
  struct stat info;
  ASSERT_EQ(0, ::stat(file().c_str(), &info));
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  EXPECT_EQ(0666u & ~umask_bits, info.st_mode & 07777);

  ASSERT_EQ(0, ::chmod(file().c_str(), 0640));
  ASSERT_TRUE(save_registry({{"a.b", {1}}}));
  ASSERT_EQ(0, ::stat(file().c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"registry.json"}, names);
}

TEST_F(RegistryFileTest, SaveThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  const fs::path real = dir_.write("elsewhere/real.json", "{}");
  fs::create_directories(file().parent_path());
  fs::create_symlink(real, file());
  ASSERT_TRUE(save_registry({{"x", {}}}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ("{\n  \"x\": []\n}", dir_.read("elsewhere/real.json"));
}

TEST_F(RegistryFileTest, SaveRefusesAKeyThatIsNotUtf8AndWritesNothing) {
  const auto saved = save_registry({{"a\xFF.b", {}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ("registry key is not valid UTF-8: a\xEF\xBF\xBD.b", saved.error().message());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RegistryFileTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  dir_.write("qorva", "a plain file where the directory should be");
  const auto saved = save_registry({});
  ASSERT_FALSE(saved);
  EXPECT_EQ("Not a directory", saved.error().message());
}

TEST_F(RegistryFileTest, LockExcludesOthersUntilReleased) {
  auto first = RegistryLock::acquire();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::exists(dir_.path() / "qorva" / "registry.json.lock"));

  // flock excludes other open descriptions even within one process.
  const auto second = RegistryLock::acquire(std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ("Registry file is busy: another process has held " +
                (dir_.path() / "qorva" / "registry.json.lock").string() +
                " for more than 0.2 seconds",
            second.error().message());

  // A waiter gets the lock as soon as it is released.
  std::thread release([lock = std::move(*first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RegistryLock dropped = std::move(lock);
  });
  const auto third = RegistryLock::acquire(std::chrono::seconds(10));
  release.join();
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace qorva::app
