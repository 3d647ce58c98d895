/*
 * Checks that error texts shown for an action lose one "Bad state: " marker, wherever it stands,
 * and are otherwise unchanged.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

TEST(ErrorsTest, ActionTextDropsOnlyTheFirstStatePrefix) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The marker is also cut from the middle of a text, and a doubled one keeps its second copy.
  const Case cases[] = {
      {"Bad state: Broken.", "Broken."},
      {"Bad state: Bad state: twice", "Bad state: twice"},
      {"Could not stop App: Bad state: gone", "Could not stop App: gone"},
      {"Invalid argument(s): no", "Invalid argument(s): no"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutFirstBadState(c.in), c.out) << c.in;
  EXPECT_EQ(actionErrorText(std::make_exception_ptr(StateError("Busy."))), "Busy.");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
