// The plan's checks for what a run would meet only late, on inspections made up here.
#include "services/clone/plan_guards.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Strings = std::vector<std::string>;

// Checks the plan's guards for letter case and sequences on inspections filled in by hand, with no
// server involved. The letter case test gives table and view names, the destination's folding
// setting and the folded names that its server would report, then compares the resulting checks
// one by one, including order, exact message and details. `Folded` holds what a case expects of
// one check, and a case without any expects that no check is made. The sequences test covers an
// empty list and a list of two.
struct Folded {
  CheckStatus status;
  std::string message;
  Strings details;
};

// How the destination server folded the names, as its inspection reports it: A to Z lower-cased
// and the other letters as listed, each as the real server folds it.
std::map<std::string, std::string> server_folds(const Strings& names) {
  const std::map<std::string, std::string> other = {
      {"Éclair", "éclair"}, {"Straße", "straße"}, {"ΑΣ", "ασ"}, {"ẞ", "ẞ"}};
  std::map<std::string, std::string> folded;
  for (const auto& name : names) {
    auto found = other.find(name);
    std::string lower = name;
    for (char& c : lower) {
      // The explicit range leaves multi-byte UTF-8 letters alone, since none of their bytes lies
      // between A and Z, and it does not depend on the locale as `tolower` would.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    folded[name] = found == other.end() ? lower : found->second;
  }
  return folded;
}

// Names that a destination folding names folds together, or changes, by its server's fold.
TEST(LetterCaseChecksTest, ByTheDestinationsFolding) {
  struct Case {
    std::string what;
    Strings tables;
    Strings views;
    // Unset means the setting is unknown; 0 keeps letter case, 1 stores names in lower case, and 2
    // keeps them as given but compares them folded.
    std::optional<std::uint32_t> folding;
    std::vector<Folded> checks;
  };
  const std::string kPairs =
      "Table and view names that differ only by letter case cannot be cloned onto this "
      "destination, which stores names in lower case: {}. Rename them on the source so that no "
      "two differ only by letter case.";
  auto pairs = [&](const std::string& groups) {
    // Puts the groups in place of the `{}` in the sentence; the 2 skips the two braces.
    return kPairs.substr(0, kPairs.find("{}")) + groups + kPairs.substr(kPairs.find("{}") + 2);
  };
  // With 2 the server keeps names as given and compares them folded.
  auto compared = [&](const std::string& groups) {
    std::string text = pairs(groups);
    const std::string stores = "stores names in lower case";
    return text.replace(text.find(stores), stores.size(),
                        "compares names without regard to letter case");
  };
  // Names within a group and the groups themselves come out in byte order, capitals first,
  // whatever the input order. With 1, a name that is already part of a clash is not listed again
  // as changing: in the last case `T` appears in the failure alone and `Straße` in the warning
  // alone. With 2, `Customer` yields nothing because it is stored as given. A backtick inside a
  // name is doubled when quoted.
  const std::vector<Case> cases = {
      {"a destination that keeps letter case", {"T", "t", "Customer"}, {}, 0u, {}},
      {"folding unknown", {"T", "t"}, {}, std::nullopt, {}},
      {"lower-case names only", {"orders", "t"}, {"v"}, 1u, {}},
      {"a pair of tables, folding 1",
       {"T", "t"},
       {},
       1u,
       {{CheckStatus::failed, pairs("`T` and `t`"), {"`T` and `t`"}}}},
      {"a table and a view, folding 2",
       {"orders", "Customer"},
       {"Orders"},
       2u,
       {{CheckStatus::failed, compared("`Orders` and `orders`"), {"`Orders` and `orders`"}}}},
      {"names kept as given, folding 2", {"Customer", "ΑΣ"}, {"ShowAll"}, 2u, {}},
      {"the server's fold, not a look-alike",
       {"ΑΣ", "ασ", "ẞ", "ß"},
       {},
       1u,
       {{CheckStatus::failed, pairs("`ΑΣ` and `ασ`"), {"`ΑΣ` and `ασ`"}}}},
      {"three that fold alike, and a non-ASCII pair",
       {"ORDERS", "Orders", "orders", "Éclair"},
       {"éclair"},
       1u,
       {{CheckStatus::failed,
         pairs("`ORDERS`, `Orders` and `orders`; `Éclair` and `éclair`"),
         {"`ORDERS`, `Orders` and `orders`", "`Éclair` and `éclair`"}}}},
      {"names that change",
       {"Customer", "plain", "All`Parts"},
       {"ShowAll"},
       1u,
       {{CheckStatus::warning,
         "The table and view names `All``Parts`, `Customer`, `ShowAll` arrive lower-cased on "
         "the destination, which stores names in lower case.",
         {"`All``Parts` → `all``parts`", "`Customer` → `customer`", "`ShowAll` → `showall`"}}}},
      {"both",
       {"T", "t", "Straße"},
       {},
       1u,
       {{CheckStatus::failed, pairs("`T` and `t`"), {"`T` and `t`"}},
        {CheckStatus::warning,
         "The table or view name `Straße` arrives lower-cased on the destination, which "
         "stores names in lower case.",
         {"`Straße` → `straße`"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceInspection source;
    source.inventory.tables = c.tables;
    source.inventory.views = c.views;
    DestinationInspection destination;
    destination.server.lower_case_table_names = c.folding;
    // The folded names are supplied for 1 and 2 only, so the cases with 0 or an unknown setting
    // must come out empty without them.
    if (c.folding.value_or(0) != 0) {
      // Tables and views are folded as one list because they share a namespace in a MySQL
      // database, so a table can clash with a view.
      Strings names = c.tables;
      names.insert(names.end(), c.views.begin(), c.views.end());
      destination.folded_names = server_folds(names);
    }
    const auto checks = letter_case_checks(source, destination);
    ASSERT_EQ(checks.size(), c.checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
      EXPECT_EQ(checks[i].status, c.checks[i].status);
      // A clash blocks the run and is mandatory, whereas names that merely arrive changed give a
      // warning that does not.
      EXPECT_EQ(checks[i].mandatory, c.checks[i].status == CheckStatus::failed);
      EXPECT_EQ(checks[i].message, c.checks[i].message);
      EXPECT_EQ(checks[i].details, c.checks[i].details);
    }
  }
}

TEST(SequencesCheckTest, NamesTheSequencesOrIsAbsent) {
  SourceInspection source;
  // No sequences means no check at all, not a passed one.
  EXPECT_FALSE(sequences_check(source));
  source.sequences = {"a", "b"};
  auto check = sequences_check(source);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->id, "source_sequences");
  EXPECT_EQ(check->status, CheckStatus::failed);
  EXPECT_TRUE(check->mandatory);
  EXPECT_EQ(check->message,
            "The source holds the sequences `a`, `b`. Sequences cannot be cloned: the import "
            "does not permit CREATE SEQUENCE.");
  EXPECT_EQ(check->details, (Strings{"a", "b"}));
}

}  // namespace
}  // namespace tarnwell
