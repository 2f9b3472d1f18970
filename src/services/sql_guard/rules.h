// The rules of the import safety policy, one per first keyword. Each gets the context and the
// normalised, tokenised statement and decides; check_statement (sql_guard/sql_guard) adds the line
// and excerpt to a refusal and fills in the text of an allowed statement.
#pragma once

#include "services/sql_guard/policy_context.h"
#include "services/sql_guard/tokenizer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwell::sql_guard {

// What the rules see of one statement.
struct Statement {
  std::string_view text;  // normalised
  const std::vector<Token>& tokens;

  size_t size() const { return tokens.size(); }
  std::string_view token_text(size_t i) const {
    return text.substr(tokens[i].start, tokens[i].end - tokens[i].start);
  }
  bool is(size_t i, TokenKind kind) const { return i < tokens.size() && tokens[i].kind == kind; }
  bool is_operator(size_t i, std::string_view op) const {
    return is(i, TokenKind::Operator) && token_text(i) == op;
  }
};

std::optional<std::string> keyword_at(const Statement& s, size_t i);
bool keyword_is(const Statement& s, size_t i, std::string_view word);
std::optional<std::string> identifier_text(const Statement& s, size_t i);

struct ObjectName {
  std::optional<std::string> schema;
  std::string name;
  size_t next = 0;   // index of the token after the name
  size_t first = 0;  // index of the name's first token
};
std::optional<ObjectName> parse_object_name(const Statement& s, size_t i);

std::string quote_identifier(std::string_view name);
bool registry_contains(const PolicyContext& context, ObjectKind kind, const std::string& name);
std::optional<std::string> check_schema(const PolicyContext& context,
                                        const std::optional<std::string>& schema);

struct TextEdit {
  uint32_t start;
  uint32_t end;
  std::string replacement;
};
std::string apply_edits(std::string_view text, std::vector<TextEdit> edits);

struct Reject {
  std::string message;
};
// An Allow with an empty text executes the normalised text unchanged.
using RuleVerdict = std::variant<Allow, Skip, Reject>;

RuleVerdict check_set(PolicyContext& context, const Statement& s);
RuleVerdict check_insert(PolicyContext& context, const Statement& s);
RuleVerdict check_drop(PolicyContext& context, const Statement& s);
RuleVerdict check_alter(PolicyContext& context, const Statement& s);
RuleVerdict check_create(PolicyContext& context, const Statement& s);
RuleVerdict check_create_index(PolicyContext& context, const Statement& s, size_t i,
                               std::vector<TextEdit> edits);
std::optional<std::string> check_routine_body(const Statement& s, size_t start);

}  // namespace tarnwell::sql_guard
