#include "services/sql_guard/routine_body.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarnwell::sql_guard {

namespace {

constexpr std::string_view kTopLevel =
    "stored program body contains more than one top-level statement";
constexpr std::string_view kUnbalancedEnd = "unbalanced END in stored program body";

enum class Block { begin, if_, case_statement, case_expression, loop, while_, repeat, for_ };

std::string_view block_word(Block block) {
  switch (block) {
    case Block::begin:
      return "BEGIN";
    case Block::if_:
      return "IF";
    case Block::case_statement:
    case Block::case_expression:
      return "CASE";
    case Block::loop:
      return "LOOP";
    case Block::while_:
      return "WHILE";
    case Block::repeat:
      return "REPEAT";
    case Block::for_:
      return "FOR";
  }
  return "BEGIN";
}

std::string unbalanced(Block block) {
  return fmt::format("unbalanced {} in stored program body", block_word(block));
}

std::string unterminated(Block block) {
  if (block == Block::begin || block == Block::case_statement || block == Block::case_expression) {
    return "unterminated BEGIN/CASE block in stored program body";
  }
  return fmt::format("unterminated {} block in stored program body", block_word(block));
}

struct Open {
  Block block;
  bool head;      // in the condition or bounds before THEN or DO, or in the condition after UNTIL
  bool labelled;  // may be followed by its end label
  int depth;      // parentheses open where it opened: a CASE expression ends only at that depth
};

// Walks the body as the server's grammar reads stored program statements: a compound statement
// (BEGIN, IF, CASE, LOOP, WHILE, REPEAT, FOR, with or without a label) opens only where a
// statement begins; elsewhere IF is the function, CASE an expression ended by END, REPEAT the
// function, FOR a clause (FOR UPDATE), and BEGIN or END a name.
class Walker {
 public:
  explicit Walker(const Statement& s) : s_(s) {}

  std::optional<std::string> walk(size_t i) {
    for (; i < s_.size(); ++i) {
      const bool semicolon = s_.is_operator(i, ";");
      if (ended_) {
        // The server takes a closing ";" after the body; anything else is a second statement.
        if (semicolon && i + 1 == s_.size()) break;
        if (word(i, "END")) return close(i);
        return std::string(kTopLevel);
      }
      if (semicolon) {
        if (stack_.empty()) {
          if (i + 1 == s_.size()) break;
          return std::string(kTopLevel);
        }
        const Open& top = stack_.back();
        if (top.block == Block::case_expression) return unbalanced(Block::case_expression);
        if (top.head) return unbalanced(top.block);
        at_start_ = true;
        labelled_ = false;
        continue;
      }
      if (s_.is_operator(i, "(")) ++depth_;
      if (s_.is_operator(i, ")")) --depth_;
      if (at_start_) {
        at_start_ = false;
        if ((s_.is(i, TokenKind::Word) || s_.is(i, TokenKind::QuotedIdent)) &&
            s_.is_operator(i + 1, ":")) {
          labelled_ = true;
          at_start_ = true;
          ++i;
          continue;
        }
        if (auto message = statement(i)) return message;
        labelled_ = false;
        continue;
      }
      if (stack_.empty() && !word(i, "CASE")) continue;
      if (word(i, "CASE")) {
        push(Block::case_expression, false);
      } else if (word(i, "END")) {
        const Open& top = stack_.back();
        if (top.block == Block::case_expression) {
          if (top.depth == depth_ && !expects_operand(i)) stack_.pop_back();
        } else if (top.block == Block::repeat && top.head && word(i + 1, "REPEAT")) {
          if (auto message = close(i)) return message;
        }
      } else if (word(i, "THEN")) {
        Open& top = stack_.back();
        if (top.head && (top.block == Block::if_ || top.block == Block::case_statement)) {
          top.head = false;
          at_start_ = true;
        }
      } else if (word(i, "DO")) {
        Open& top = stack_.back();
        if (top.head && (top.block == Block::while_ || top.block == Block::for_)) {
          top.head = false;
          at_start_ = true;
        }
      }
    }
    if (!stack_.empty()) return unterminated(stack_.back().block);
    return std::nullopt;
  }

 private:
  // A keyword only where it is not part of a qualified name (t.end, end.x).
  bool word(size_t i, std::string_view text) const {
    return keyword_is(s_, i, text) && !(i > 0 && s_.is_operator(i - 1, ".")) &&
           !s_.is_operator(i + 1, ".");
  }
  bool word_in(size_t i, std::initializer_list<std::string_view> words) const {
    for (auto text : words) {
      if (word(i, text)) return true;
    }
    return false;
  }

  // Whether the token before i leaves an operand to come, so that an END there is a name; a
  // word after a dot (t.case) is itself a name.
  bool expects_operand(size_t i) const {
    if (i == 0) return true;
    if (s_.is(i - 1, TokenKind::Operator)) return !s_.is_operator(i - 1, ")");
    return word_in(i - 1, {"CASE", "WHEN", "THEN", "ELSE", "AND", "OR", "XOR", "NOT", "DIV", "MOD",
                           "LIKE", "REGEXP", "RLIKE", "BETWEEN", "ESCAPE", "INTERVAL", "BINARY"});
  }

  void push(Block block, bool head) {
    stack_.push_back(Open{block, head, labelled_, depth_});
    labelled_ = false;
  }

  Open* top_is(Block block) {
    return !stack_.empty() && stack_.back().block == block && !stack_.back().head ? &stack_.back()
                                                                                  : nullptr;
  }

  // Token i begins a statement; i moves to its last token read here.
  std::optional<std::string> statement(size_t& i) {
    if (word(i, "BEGIN")) {
      if (word(i + 1, "WORK")) return std::nullopt;  // a simple statement
      push(Block::begin, false);
      if (word(i + 1, "NOT") && word(i + 2, "ATOMIC")) i += 2;
      at_start_ = true;
    } else if (word(i, "IF")) {
      push(Block::if_, true);
    } else if (word(i, "CASE")) {
      push(Block::case_statement, true);
    } else if (word(i, "LOOP")) {
      push(Block::loop, false);
      at_start_ = true;
    } else if (word(i, "WHILE")) {
      push(Block::while_, true);
    } else if (word(i, "REPEAT")) {
      push(Block::repeat, false);
      at_start_ = true;
    } else if (word(i, "FOR")) {
      push(Block::for_, true);
    } else if (word(i, "END")) {
      return close(i);
    } else if (word(i, "ELSEIF")) {
      if (Open* top = top_is(Block::if_)) top->head = true;
    } else if (word(i, "ELSE")) {
      at_start_ = top_is(Block::if_) || top_is(Block::case_statement);
    } else if (word(i, "WHEN")) {
      if (Open* top = top_is(Block::case_statement)) top->head = true;
    } else if (word(i, "UNTIL")) {
      if (Open* top = top_is(Block::repeat)) top->head = true;
    } else if (word(i, "DECLARE") && word_in(i + 1, {"CONTINUE", "EXIT", "UNDO"}) &&
               word(i + 2, "HANDLER") && word(i + 3, "FOR")) {
      // The handler's statement follows its conditions and may be a compound one.
      size_t k = i + 4;
      for (;;) {
        if (word(k, "SQLSTATE")) {
          k += word(k + 1, "VALUE") ? 3 : 2;
        } else if (word(k, "NOT") && word(k + 1, "FOUND")) {
          k += 2;
        } else {
          ++k;
        }
        if (!s_.is_operator(k, ",")) break;
        ++k;
      }
      i = k - 1;
      at_start_ = true;
    }
    return std::nullopt;
  }

  // The END at i closes the innermost block; i moves past its block word and end label.
  std::optional<std::string> close(size_t& i) {
    std::optional<Block> named;
    if (word(i + 1, "IF")) {
      named = Block::if_;
    } else if (word(i + 1, "CASE")) {
      named = Block::case_statement;
    } else if (word(i + 1, "LOOP")) {
      named = Block::loop;
    } else if (word(i + 1, "WHILE")) {
      named = Block::while_;
    } else if (word(i + 1, "REPEAT")) {
      named = Block::repeat;
    } else if (word(i + 1, "FOR")) {
      named = Block::for_;
    }
    if (named) {
      // Only a REPEAT's condition comes before its END.
      if (stack_.empty() || stack_.back().block != *named ||
          stack_.back().head != (*named == Block::repeat)) {
        return unbalanced(*named);
      }
      ++i;
    } else if (stack_.empty() || stack_.back().block != Block::begin) {
      return std::string(kUnbalancedEnd);
    }
    const bool labelled = stack_.back().labelled;
    stack_.pop_back();
    if (labelled && (s_.is(i + 1, TokenKind::Word) || s_.is(i + 1, TokenKind::QuotedIdent))) ++i;
    ended_ = stack_.empty();
    at_start_ = false;
    return std::nullopt;
  }

  const Statement& s_;
  std::vector<Open> stack_;
  int depth_ = 0;
  bool at_start_ = true;   // the next token begins a statement
  bool labelled_ = false;  // a label was read for the statement that begins next
  bool ended_ = false;     // the body, a compound statement, is complete
};

bool keyword_here(const Statement& s, size_t i, std::string_view text) {
  return keyword_is(s, i, text) && !(i > 0 && s.is_operator(i - 1, "."));
}

// Past a parenthesised parameter list at i; stops at a ";" so that the walk sees it.
size_t skip_parameters(const Statement& s, size_t i) {
  if (!s.is_operator(i, "(")) return i;
  int depth = 0;
  for (; i < s.size() && !s.is_operator(i, ";"); ++i) {
    if (s.is_operator(i, "(")) ++depth;
    if (s.is_operator(i, ")") && --depth == 0) return i + 1;
  }
  return i;
}

// Where the body begins, after the object's header.
size_t body_start(const Statement& s, size_t i, ObjectKind kind) {
  switch (kind) {
    case ObjectKind::function:
      i = skip_parameters(s, i);
      // The server takes a function's body only as RETURN or a compound statement, and none of
      // their first words can stand in the return type or the characteristics before it.
      for (; i < s.size(); ++i) {
        if (s.is_operator(i, ";") || s.is_operator(i + 1, ":")) return i;
        for (std::string_view text :
             {"RETURN", "BEGIN", "IF", "CASE", "LOOP", "WHILE", "REPEAT", "FOR"}) {
          if (keyword_here(s, i, text)) return i;
        }
      }
      return i;
    case ObjectKind::procedure:
      i = skip_parameters(s, i);
      for (;;) {
        if (keyword_is(s, i, "COMMENT") || keyword_is(s, i, "LANGUAGE") ||
            (keyword_is(s, i, "NOT") && keyword_is(s, i + 1, "DETERMINISTIC")) ||
            keyword_is(s, i, "CONTAINS") || keyword_is(s, i, "NO")) {
          i += 2;
        } else if (keyword_is(s, i, "DETERMINISTIC")) {
          i += 1;
        } else if (keyword_is(s, i, "READS") || keyword_is(s, i, "MODIFIES") ||
                   (keyword_is(s, i, "SQL") && keyword_is(s, i + 1, "SECURITY"))) {
          i += 3;
        } else {
          return i;
        }
      }
    case ObjectKind::trigger:
      if (keyword_is(s, i, "FOR") && keyword_is(s, i + 1, "EACH") && keyword_is(s, i + 2, "ROW")) {
        i += 3;
      }
      if (keyword_is(s, i, "FOLLOWS") || keyword_is(s, i, "PRECEDES")) i += 2;
      return i;
    case ObjectKind::event:
      for (; i < s.size(); ++i) {
        if (s.is_operator(i, ";")) return i;
        if (keyword_here(s, i, "DO")) return i + 1;
      }
      return i;
    case ObjectKind::table:
    case ObjectKind::view:
      break;
  }
  return i;
}

}  // namespace

std::optional<std::string> check_routine_body(const Statement& s, size_t header, ObjectKind kind) {
  return Walker(s).walk(body_start(s, header, kind));
}

}  // namespace tarnwell::sql_guard
