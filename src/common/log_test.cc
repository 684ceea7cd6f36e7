/*
 * Checks Filter::parse and level_for against a table of specs. Each row reads the levels chosen
 * for qorva::core and qorva::registry::naming and the number of rejected directives. It then
 * checks that the longest covering name wins whatever order the directives come in.
 */
#include "common/log.h"

#include <gtest/gtest.h>

namespace qorva::log {
namespace {

TEST(LogFilterTest, LevelsPerTarget) {
  struct Case {
    const char* spec;
    Level core;
    Level naming;
    std::size_t invalid;
  } cases[] = {
      {"", Level::error, Level::error, 0},
      {"info", Level::info, Level::info, 0},
      {"INFO", Level::info, Level::info, 0},
      {"qorva::registry=debug", Level::error, Level::debug, 0},
      {"qorva=warn,qorva::registry::naming=trace", Level::warn, Level::trace, 0},
      {"debug,qorva::core=off", Level::off, Level::debug, 0},
      // A name covers modules below it, not names that merely share a prefix.
      {"qorva::reg=debug", Level::error, Level::error, 0},
      {"verbose", Level::error, Level::error, 1},
      {"info,qorva::core=loud,=debug", Level::info, Level::info, 2},
      {",,warn,", Level::warn, Level::warn, 0},
  };
  // Example: "info,qorva::core=loud,=debug" keeps the bare info for both targets and counts two
  // rejects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const Filter filter = Filter::parse(c.spec);
    EXPECT_EQ(c.core, filter.level_for("qorva::core"));
    EXPECT_EQ(c.naming, filter.level_for("qorva::registry::naming"));
    EXPECT_EQ(c.invalid, filter.invalid.size());
  }
}

TEST(LogFilterTest, TheMostSpecificDirectiveWins) {
  // The broader directive comes last yet still loses for transport, because length outranks order.
  // Discovery falls back to qorva::netstack=warn.
  const Filter filter = Filter::parse("qorva::netstack::transport=debug,qorva::netstack=warn");
  EXPECT_EQ(Level::debug, filter.level_for("qorva::netstack::transport"));
  EXPECT_EQ(Level::warn, filter.level_for("qorva::netstack::discovery"));
}

}  // namespace
}  // namespace qorva::log
