// What the policy's rules see of one statement, and the helpers they share with the rewrite of
// source-database names: keywords, identifiers, object names, quoting and text edits.
#pragma once

#include "services/sql_guard/tokenizer.h"
#include "util/format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

struct TextEdit {
  uint32_t start;
  uint32_t end;
  std::string replacement;
};
std::string apply_edits(std::string_view text, std::vector<TextEdit> edits);

}  // namespace tarnwell::sql_guard
