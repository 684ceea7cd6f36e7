/*
 * Creates a unique directory under the system temporary directory, writes and reads files by names
 * relative to it, and removes the whole tree on destruction, ignoring errors.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qorva::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qorva-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& contents) const {
  const auto file = path_ / name;
  // Missing parent directories are created, so names may contain subdirectories.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace qorva::testing
