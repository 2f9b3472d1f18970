#include "services/sql_guard/rule_helpers.h"
#include "services/sql_guard/sql_guard.h"
#include "services/sql_guard/tokenizer.h"

#include <array>

namespace tarnwell::sql_guard {

namespace {

// The words that end a FROM clause at its own level.
constexpr std::array<std::string_view, 11> kAfterFrom = {
    "WHERE", "GROUP",  "HAVING",    "ORDER", "LIMIT",    "WINDOW",
    "UNION", "EXCEPT", "INTERSECT", "INTO",  "PROCEDURE"};

bool ends_from(const Statement& s, size_t i) {
  for (std::string_view word : kAfterFrom) {
    if (keyword_is(s, i, word)) return true;
  }
  return false;
}

bool is_join(const Statement& s, size_t i) {
  return keyword_is(s, i, "JOIN") || keyword_is(s, i, "STRAIGHT_JOIN");
}

// One level of parentheses, or the whole text.
struct Level {
  bool query = false;   // a query of its own starts here
  bool from = false;    // in a FROM clause, where a name may be a table read
  bool nested = false;  // inside a subquery, derived table or WITH query
};

}  // namespace

std::vector<NameRead> names_read(std::string_view definition) {
  std::vector<Token> tokens;
  if (tokenize(definition, false, false, tokens)) return {};
  const Statement s{definition, tokens};
  std::vector<NameRead> names;
  std::vector<Level> levels{{true, false, false}};
  // Where a FROM clause expects a table next: after FROM, a join word, a comma or a parenthesis
  // that groups joins.
  bool expect_table = false;
  for (size_t i = 0; i < s.size(); ++i) {
    Level& level = levels.back();
    if (s.is_operator(i, "(")) {
      const bool query = keyword_is(s, i + 1, "SELECT") || keyword_is(s, i + 1, "WITH") ||
                         keyword_is(s, i + 1, "VALUES");
      // A WITH query's body, a derived table and a subquery all read on behalf of another.
      if (query) {
        levels.push_back({true, false, true});
      } else {
        // Parentheses that group joins keep the FROM clause; any other hold an expression.
        levels.push_back({false, level.from && expect_table, level.nested});
      }
      expect_table = levels.back().from;
      continue;
    }
    if (s.is_operator(i, ")")) {
      if (levels.size() > 1) levels.pop_back();
      expect_table = false;
      continue;
    }
    if (level.query && keyword_is(s, i, "FROM")) {
      level.from = true;
      expect_table = true;
      continue;
    }
    if (level.query && (keyword_is(s, i, "SELECT") || ends_from(s, i))) {
      level.from = false;
      expect_table = false;
      continue;
    }
    if (!level.from) continue;
    if (is_join(s, i) || s.is_operator(i, ",")) {
      expect_table = true;
      continue;
    }
    if (expect_table) {
      expect_table = false;
      auto name = parse_object_name(s, i);
      // A table function (JSON_TABLE) reads no table by its name.
      if (name && !s.is_operator(name->next, "(")) {
        names.push_back({std::move(name->schema), std::move(name->name), level.nested});
        i = name->next - 1;
      }
    }
  }
  return names;
}

}  // namespace tarnwell::sql_guard
