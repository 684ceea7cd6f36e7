// Argument vectors in (NUL-separated): a command line, or help or a usage
// error with its status, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "interface/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1, "qorva_node");
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty())
    args.push_back(std::move(current));

  const auto outcome = qorva::interface::cli::QORVACli::parse(args);
  if (const auto* exit = std::get_if<qorva::interface::cli::ParseExit>(&outcome)) {
    if (exit->text.empty() || exit->text.back() != '\n')
      std::abort();
    if (exit->status != 0 && exit->status != 2)
      std::abort();
  }
  return 0;
}
