#include "services/sql_guard/rule_helpers.h"

#include "services/sql_guard/scan.h"

#include <algorithm>

namespace tarnwell::sql_guard {

std::optional<std::string> keyword_at(const Statement& s, size_t i) {
  if (!s.is(i, TokenKind::Word)) return std::nullopt;
  std::string word(s.token_text(i));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return word;
}

bool keyword_is(const Statement& s, size_t i, std::string_view word) {
  if (!s.is(i, TokenKind::Word)) return false;
  std::string_view text = s.token_text(i);
  if (text.size() != word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    if (ascii_lower(text[k]) != ascii_lower(word[k])) return false;
  }
  return true;
}

std::optional<std::string> identifier_text(const Statement& s, size_t i) {
  if (s.is(i, TokenKind::Word)) return std::string(s.token_text(i));
  if (!s.is(i, TokenKind::QuotedIdent)) return std::nullopt;
  std::string_view text = s.token_text(i);
  const char quote = text.front();
  std::string name;
  for (size_t k = 1; k + 1 < text.size(); ++k) {
    name.push_back(text[k]);
    if (text[k] == quote) ++k;
  }
  return name;
}

std::optional<ObjectName> parse_object_name(const Statement& s, size_t i) {
  auto first = identifier_text(s, i);
  if (!first) return std::nullopt;
  if (s.is_operator(i + 1, ".")) {
    auto second = identifier_text(s, i + 2);
    // No object has a three-part name; reading two of them would let the qualifier's removal
    // turn `target`.`other`.`t` into `other`.`t`.
    if (!second || s.is_operator(i + 3, ".")) return std::nullopt;
    return ObjectName{std::move(first), std::move(*second), i + 3, i};
  }
  return ObjectName{std::nullopt, std::move(*first), i + 1, i};
}

std::string apply_edits(std::string_view text, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size() + 32);
  size_t at = 0;
  for (const auto& edit : edits) {
    out.append(text.substr(at, edit.start - at));
    out.append(edit.replacement);
    at = edit.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tarnwell::sql_guard
