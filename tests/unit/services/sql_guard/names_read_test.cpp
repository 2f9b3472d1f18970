// The names a view's definition reads, on definitions as MariaDB 10.11 keeps them in
// information_schema.VIEWS: the outermost FROM's tables apart from those of its subqueries,
// derived tables and WITH queries, and never a column, an alias or a function's FROM.
#include "services/sql_guard/sql_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

// "schema.name" for a name of the outermost FROM, "(schema.name)" for a nested one.
std::vector<std::string> read_of(std::string_view definition) {
  // Flattens each name to one string so that a failure prints readably. A name without a schema
  // gets no dot, which keeps "d" apart from "d.t", and the order of names_read is kept.
  std::vector<std::string> out;
  for (const auto& name : names_read(definition)) {
    std::string text = (name.schema ? *name.schema + "." : "") + name.name;
    out.push_back(name.nested ? "(" + text + ")" : text);
  }
  return out;
}

// Each case pairs a definition with its expected reads, and the comparison is exact: a missing
// name, an extra one or a wrong nesting mark fails it.
TEST(NamesReadTest, TheOutermostFromApartFromWhatItsQueriesRead) {
  struct Case {
    const char* name;
    const char* definition;
    std::vector<std::string> read;
  };
  // Names come in the order of the text, not outermost first: a subquery in the select list gives
  // "(d.zz)" before "d.t". Nesting must also end where its parenthesis closes, so `d`.`w` after
  // the ON condition's subquery is an outermost read again. Both branches of a union count as
  // outermost. A WITH query's body is nested, while the later use of its name is reported as a
  // plain "d". Text that does not tokenize gives the same empty list as a definition without a
  // FROM.
  const std::vector<Case> cases = {
      {"one table, its columns three-part",
       "select `d`.`t`.`id` AS `id`,`d`.`t`.`q` AS `q` from `d`.`t`",
       {"d.t"}},
      {"a subquery in the WHERE",
       "select `d`.`t`.`id` AS `id` from `d`.`t` where `d`.`t`.`id` in (select `v_zz`.`id` from "
       "`d`.`v_zz`)",
       {"d.t", "(d.v_zz)"}},
      {"a subquery in the select list, before the FROM",
       "select `d`.`t`.`id` AS `id`,(select max(`zz`.`id`) from `d`.`zz`) AS `mx` from `d`.`t`",
       {"(d.zz)", "d.t"}},
      {"EXISTS with a LIMIT inside",
       "select `d`.`t`.`id` AS `id` from `d`.`t` where exists(select 1 from `d`.`zz` where "
       "`zz`.`id` = `d`.`t`.`id` limit 1)",
       {"d.t", "(d.zz)"}},
      {"a join in parentheses, an alias and an ON condition",
       "select `d`.`t`.`id` AS `id`,`d`.`t`.`q` AS `q` from (`d`.`t` join `d`.`v_zz` `z` "
       "on(`z`.`id` = `d`.`t`.`id`))",
       {"d.t", "d.v_zz"}},
      {"a subquery in an ON condition and a comma join after it",
       "select `d`.`t`.`id` AS `id` from (`d`.`t` join `d`.`u` on(`d`.`u`.`id` = `d`.`t`.`id` "
       "and `d`.`t`.`q` in (select `zz`.`id` from `d`.`zz`))),`d`.`w`",
       {"d.t", "d.u", "(d.zz)", "d.w"}},
      {"a derived table",
       "select `d`.`id` AS `id`,`d`.`q` AS `q` from (select `zz`.`id` AS `id`,`zz`.`q` AS `q` "
       "from `x`.`zz`) `d`",
       {"(x.zz)"}},
      {"a WITH query, read by its unqualified name",
       "with d as (select `zz`.`id` AS `id`,`zz`.`q` AS `q` from `h`.`zz`)select `d`.`id` AS "
       "`id`,`d`.`q` AS `q` from `d`",
       {"(h.zz)", "d"}},
      {"FROM inside a function call and a table function",
       "select extract(year from `d`.`t`.`at`) AS `y`,trim(leading 'x' from `d`.`t`.`s`) AS `s` "
       "from `d`.`t` join json_table('[]','$[*]' columns (`a` int path '$')) `j` where 1 group "
       "by `d`.`t`.`at`",
       {"d.t"}},
      {"unqualified names and a union",
       "select `a`.`x` AS `x` from `a` union select `b`.`x` AS `x` from `b`, `c`",
       {"a", "b", "c"}},
      {"a name in a string is no read", "select 'from `d`.`zz`' AS `s` from `d`.`t`", {"d.t"}},
      {"no FROM at all", "select 1 AS `one`", {}},
      {"text that does not tokenize", "select 'open from `d`.`t`", {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, and the loop goes on to the remaining cases.
    EXPECT_EQ(read_of(c.definition), c.read) << c.name;
  }
}

}  // namespace
}  // namespace tarnwell::sql_guard
