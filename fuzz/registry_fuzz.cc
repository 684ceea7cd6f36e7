// Registry file texts in: the reader, which takes shortcuts through arrays of
// byte values and runs of whitespace, must give exactly what a plain reading
// of the text gives (nlohmann's document parser plus the shape rules), and
// every refusal must name a line and a column.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "main/registry_file.h"

namespace {

using qorva::registry::RegistryMap;

std::optional<RegistryMap> plain_reading(const std::string& text) {
  if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  using json = nlohmann::json;
  bool shaped = true;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        shaped = shaped && depth == 0;
        break;
      case json::parse_event_t::array_start:
        shaped = shaped && depth == 1;
        break;
      case json::parse_event_t::value:
        shaped =
            shaped && depth == 2 && value.is_number_unsigned() && value.get<std::uint64_t>() <= 255;
        break;
      default:
        break;
    }
    return true;
  };
  const auto document = json::parse(text, check, /*allow_exceptions=*/false);
  if (document.is_discarded() || !shaped)
    return std::nullopt;
  RegistryMap map;
  for (const auto& [key, value] : document.items())
    map[key] = value.get<std::vector<std::uint8_t>>();
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = qorva::app::parse_registry_text(text);
  const auto expected = plain_reading(text);
  if (read.has_value() != expected.has_value())
    std::abort();
  if (read && *read != *expected)
    std::abort();
  static const std::regex located(".* at line [1-9][0-9]* column [0-9]+");
  if (!read && !std::regex_match(read.error().message(), located))
    std::abort();
  return 0;
}
