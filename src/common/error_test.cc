/*
 * Checks the diagnostic text of Error: a bare message stands alone, and a chain of wrapped errors
 * is listed outermost first, numbered when there are several causes.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace qorva {
namespace {

TEST(ErrorTest, PlainErrorShowsOnlyItsMessage) {
  EXPECT_EQ("Registration rejected", Error("Registration rejected").diagnostic());
}

TEST(ErrorTest, CausesFollowTheMessageOutermostFirst) {
  const Error root("No such file or directory");
  const Error middle("cannot open registry.json", root);
  const Error top("cannot load the registry", middle);
  EXPECT_EQ(
      "cannot load the registry\n\nCaused by:\n"
      "    0: cannot open registry.json\n"
      "    1: No such file or directory",
      top.diagnostic());
  // With one cause, the line has no "0: " index.
  EXPECT_EQ("Failed\n\nCaused by:\n    boom", Error("Failed", Error("boom")).diagnostic());
}

}  // namespace
}  // namespace qorva
