// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace qorva::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `contents` to `name` below the directory and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& contents) const;
  // The contents of `name` below the directory.
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qorva::testing
