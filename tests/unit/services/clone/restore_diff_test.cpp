// The object half of the restore verdict: which lines a difference between the export's objects
// and the destination's gives, and in which order.
#include "services/clone/verification.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using Names = std::vector<std::string>;

// Spells out the whole line, so a change of wording in the diff functions fails these tests. The
// word is the kind as it appears in the text, such as table.
std::string missing(const char* word, const char* name) {
  return std::string("Missing ") + word + " `" + name + "` on the destination";
}

// Counterpart of missing() for an object that only the destination has.
std::string unexpected(const char* word, const char* name) {
  return std::string("Unexpected ") + word + " `" + name +
         "` appeared on the destination during the import";
}

TEST(RestoreDiffTest, OneKindGivesItsMissingNamesThenItsUnexpectedOnes) {
  struct Case {
    const char* name;
    Names expected;
    Names actual;
    Names lines;
  };
  // In the last case d is on both sides and gives nothing. b and f are only expected, a and e only
  // found, so the lines run b, f, a, e: all missing names come first, although a sorts before b. A
  // name that differs only in letter case gives two lines, one of each sort.
  const std::vector<Case> cases = {
      {"same names", {"a", "b"}, {"a", "b"}, {}},
      {"both empty", {}, {}, {}},
      {"one missing", {"a", "b", "c"}, {"a", "c"}, {missing("table", "b")}},
      {"one more", {"a"}, {"a", "z"}, {unexpected("table", "z")}},
      {"nothing arrived", {"a", "b"}, {}, {missing("table", "a"), missing("table", "b")}},
      {"nothing expected", {}, {"x", "y"}, {unexpected("table", "x"), unexpected("table", "y")}},
      {"letter case counts",
       {"Orders"},
       {"orders"},
       {missing("table", "Orders"), unexpected("table", "orders")}},
      {"missing before unexpected, each in list order",
       {"b", "d", "f"},
       {"a", "d", "e"},
       {missing("table", "b"), missing("table", "f"), unexpected("table", "a"),
        unexpected("table", "e")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a line already present shows that the function adds to the list and neither
    // clears nor reorders it.
    Names lines = {"earlier line"};
    diff_object_list("table", c.expected, c.actual, lines);
    Names want = {"earlier line"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, want) << "lines are appended to what was found before";
  }
}

TEST(RestoreDiffTest, KindsAreComparedInTheirFixedOrderWithTheirWords) {
  ObjectInventory expected;
  expected.tables = {"t"};
  expected.views = {"v"};
  expected.procedures = {"p"};
  expected.functions = {"f"};
  expected.triggers = {"g"};
  expected.events = {"e"};
  // Every kind loses its object and gains another; a name that moves to another kind counts
  // as missing from one and unexpected in the other.
  ObjectInventory actual;
  actual.tables = {"v"};
  actual.views = {"v2"};
  actual.procedures = {"p2"};
  actual.functions = {"f2"};
  actual.triggers = {"g2"};
  actual.events = {"e2"};
  Names lines;
  diff_inventories(expected, actual, lines);
  // Six kinds with one missing and one unexpected object each give twelve lines. Both lines of a
  // kind come before the next kind starts, so the missing names of all kinds are not gathered at
  // the front.
  EXPECT_EQ(
      lines,
      (Names{missing("table", "t"), unexpected("table", "v"), missing("view", "v"),
             unexpected("view", "v2"), missing("procedure", "p"), unexpected("procedure", "p2"),
             missing("function", "f"), unexpected("function", "f2"), missing("trigger", "g"),
             unexpected("trigger", "g2"), missing("event", "e"), unexpected("event", "e2")}));

  // An inventory compared with itself gives no line, even with every kind filled.
  Names none;
  diff_inventories(expected, expected, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarnwell
