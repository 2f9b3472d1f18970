/*
 * Runs a table of lists through named_list and compares each joined phrase with the expected text.
 */
#include "util/sentences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell {
namespace {

TEST(NamedList, NamesTheFirstFewAndCountsTheRest) {
  struct Case {
    std::vector<std::string> items;
    // Upper limit on items written out: five items with 3 named end in "and 2 more", while three
    // items with 3 named leave no count.
    std::size_t named;
    const char* separator;
    // When empty, the ordinary separator also goes before the final item, giving "a; b; c".
    const char* last;
    std::string expected;
  };
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  const Case cases[] = {
      {{}, 3, ", ", " and ", ""},
      {{"a"}, 3, ", ", " and ", "a"},
      {{"a", "b"}, 3, ", ", " and ", "a and b"},
      {{"a", "b", "c"}, 3, ", ", " and ", "a, b and c"},
      {{"a", "b", "c"}, 3, "; ", "", "a; b; c"},
      // Once some are left over, " and N more" takes the place of the last separator.
      {five, 3, ", ", " and ", "a, b, c and 2 more"},
      {five, 4, "; ", "", "a; b; c; d and 1 more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_list(c.items, c.named, c.separator, c.last), c.expected)
        << c.items.size() << " items, " << c.named << " named";
  }
}

}  // namespace
}  // namespace tarnwell
