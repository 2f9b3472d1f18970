// The tokenizer that every normalised statement goes through, reading strings and quoted names
// with the quoting rules of sql_guard/scan.
#pragma once

#include "services/sql_guard/client_charsets.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::sql_guard {

enum class TokenKind { Word, QuotedIdent, String, Number, UserVar, SysVar, Operator };

struct Token {
  // Left unset, so that the tokenizer can grow its reused vector without writing it twice.
  Token() {}
  Token(TokenKind k, uint32_t s, uint32_t e) : kind(k), start(s), end(e) {}

  TokenKind kind;
  uint32_t start;
  uint32_t end;
};

// What a statement is refused with when `cancelled` answered true while it was checked.
inline constexpr std::string_view kCancelledMessage = "the check was cancelled";
// A statement may be a gigabyte long: a cancel is looked at every few megabytes.
inline constexpr size_t kCancelCheckBytes = 4u << 20;

// Fills `tokens` from the normalised text, its bytes read as the server's lexer reads them in
// the client character set of `lex`; on failure returns the rejection message.
std::optional<std::string> tokenize(std::string_view text, bool no_backslash_escapes,
                                    bool ansi_quotes, const LexBytes& lex,
                                    std::vector<Token>& tokens,
                                    const std::function<bool()>& cancelled = {});
// The same for a text in utf8mb4, as the server prints a definition over a utf8mb4 session.
std::optional<std::string> tokenize(std::string_view text, bool no_backslash_escapes,
                                    bool ansi_quotes, std::vector<Token>& tokens,
                                    const std::function<bool()>& cancelled = {});

}  // namespace tarnwell::sql_guard
