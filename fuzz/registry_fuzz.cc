// Registry file texts in: the reader must give exactly what a plain reading
// of the text gives (nlohmann's document parser plus the shape rules), and
// every refusal must name a line and a column.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "registry/registry_text.h"
#include "support/plain_registry_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = qorva::registry::parse_registry_text(text);
  const auto expected = qorva::testing::plain_registry_reading(text);
  if (read.has_value() != expected.has_value())
    std::abort();
  if (read && *read != *expected)
    std::abort();
  static const std::regex located(".* at line [1-9][0-9]* column [0-9]+");
  if (!read && !std::regex_match(read.error().message(), located))
    std::abort();
  return 0;
}
