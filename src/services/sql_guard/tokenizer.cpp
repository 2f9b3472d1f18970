#include "services/sql_guard/tokenizer.h"

#include "services/sql_guard/scan.h"

#include <algorithm>
#include <array>

namespace tarnwell::sql_guard {

namespace {

// What the tokenizer asks of a byte, answered by one table lookup.
enum ByteClass : uint8_t {
  kNameByte = 1,   // letters, digits, '$', '_' and the bytes from 128 up that the set reads as
                   // neither a space nor a control byte
  kNameOrDot = 2,  // a name byte or '.'
  kNumeric = 4,    // digits, '.', 'e' and 'E': a number made of these alone is plain
  kSpaceByte = 8,
};

// How a token that starts with a byte is read.
enum class TokenStart : uint8_t { other, space, quote, at, digit, dot, prefix, name };

// Both tables for one client character set: the server's lexer takes some bytes from 128 up
// as spaces or control bytes, and which ones depends on the set.
struct ByteTables {
  std::array<uint8_t, 256> classes{};
  std::array<TokenStart, 256> starts{};
};

constexpr ByteTables make_tables(const LexBytes& lex) {
  ByteTables tables;
  for (int c = 0; c < 256; ++c) {
    const LexByte read = lex.bytes[static_cast<size_t>(c)];
    bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '$' || c == '_' || (c >= 128 && read == LexByte::other);
    uint8_t bits = 0;
    if (name) bits |= kNameByte | kNameOrDot;
    if (c == '.') bits |= kNameOrDot | kNumeric;
    if ((c >= '0' && c <= '9') || c == 'e' || c == 'E') bits |= kNumeric;
    if (read == LexByte::space) bits |= kSpaceByte;
    tables.classes[static_cast<size_t>(c)] = bits;
  }
  for (int c = 0; c < 256; ++c) {
    TokenStart start = TokenStart::other;
    if (tables.classes[static_cast<size_t>(c)] & kNameByte) start = TokenStart::name;
    if (c >= '0' && c <= '9') start = TokenStart::digit;
    // B'..', N'..' and X'..' strings.
    if (c == 'B' || c == 'N' || c == 'X' || c == 'b' || c == 'n' || c == 'x') {
      start = TokenStart::prefix;
    }
    if (c == '\'' || c == '"' || c == '`') start = TokenStart::quote;
    if (c == '@') start = TokenStart::at;
    if (c == '.') start = TokenStart::dot;
    if (tables.classes[static_cast<size_t>(c)] & kSpaceByte) start = TokenStart::space;
    tables.starts[static_cast<size_t>(c)] = start;
  }
  return tables;
}

const std::array<ByteTables, kLexCharsets>& byte_tables() {
  static const auto tables = [] {
    std::array<ByteTables, kLexCharsets> all;
    for (const LexBytes& lex : all_lex_bytes()) all[lex.index] = make_tables(lex);
    return all;
  }();
  return tables;
}

// Appends tokens to a reused vector without a capacity check per token that the compiler keeps
// out of line: the vector only ever grows by doubling its size, and is cut to what was written
// at the end.
class TokenSink {
 public:
  explicit TokenSink(std::vector<Token>& tokens) : tokens_(tokens) { tokens_.clear(); }
  ~TokenSink() { tokens_.resize(count_); }
  TokenSink(const TokenSink&) = delete;
  TokenSink& operator=(const TokenSink&) = delete;

  void push(TokenKind kind, size_t start, size_t stop) {
    if (count_ == tokens_.size()) [[unlikely]]
      grow();
    tokens_[count_++] = Token{kind, static_cast<uint32_t>(start), static_cast<uint32_t>(stop)};
  }
  bool empty() const { return count_ == 0; }
  TokenKind last_kind() const { return tokens_[count_ - 1].kind; }

 private:
  [[gnu::noinline]] void grow() { tokens_.resize(std::max<size_t>(64, 2 * tokens_.size())); }

  std::vector<Token>& tokens_;
  size_t count_ = 0;
};

}  // namespace

std::optional<std::string> tokenize(std::string_view text, bool nbe, bool ansi,
                                    std::vector<Token>& tokens,
                                    const std::function<bool()>& cancelled) {
  return tokenize(text, nbe, ansi, lex_bytes("utf8mb4"), tokens, cancelled);
}

std::optional<std::string> tokenize(std::string_view text, bool nbe, bool ansi, const LexBytes& lex,
                                    std::vector<Token>& tokens,
                                    const std::function<bool()>& cancelled) {
  const ByteTables& tables = byte_tables()[lex.index];
  const auto has_class = [&tables](unsigned char c, ByteClass bit) {
    return (tables.classes[c] & bit) != 0;
  };
  TokenSink sink(tokens);
  const size_t n = text.size();
  size_t next_cancel_check = kCancelCheckBytes;
  bool stopped = false;
  // A name or a number may itself be a gigabyte long (a blob in hex): such a run is read in
  // pieces, with a look at the cancel between them.
  auto run_end = [&](size_t j, auto in_run) {
    for (;;) {
      const size_t stop = std::min(n, j + kCancelCheckBytes);
      while (j < stop && in_run(static_cast<unsigned char>(text[j]))) ++j;
      if (j < stop || j == n) return j;
      if (cancelled && cancelled()) {
        stopped = true;
        return n;
      }
    }
  };
  auto at = [&](size_t k) -> unsigned char {
    return k < n ? static_cast<unsigned char>(text[k]) : 0;
  };
  auto is_quote = [](unsigned char c) { return c == '\'' || c == '"' || c == '`'; };
  size_t i = 0;
  while (i < n) {
    if (i >= next_cancel_check) {
      if (cancelled && cancelled()) return std::string(kCancelledMessage);
      next_cancel_check = i + kCancelCheckBytes;
    }
    const unsigned char c = at(i);
    switch (tables.starts[c]) {
      case TokenStart::space:
        ++i;
        continue;
      case TokenStart::quote: {
        size_t close = quoted_end(text, i, quote_escapes(static_cast<char>(c), nbe, ansi));
        if (close == std::string_view::npos) return "unterminated quoted token";
        TokenKind kind = c == '\''          ? TokenKind::String
                         : c == '`' || ansi ? TokenKind::QuotedIdent
                                            : TokenKind::String;
        sink.push(kind, i, close);
        i = close;
        continue;
      }
      case TokenStart::at: {
        size_t j = i + 1;
        if (is_quote(at(j))) {
          size_t close = quoted_end(text, j, quote_escapes(static_cast<char>(at(j)), nbe, ansi));
          if (close == std::string_view::npos) return "unterminated quoted token";
          sink.push(TokenKind::UserVar, i, close);
          i = close;
          continue;
        }
        TokenKind kind = TokenKind::UserVar;
        if (at(j) == '@' && has_class(at(j + 1), kNameOrDot)) {
          kind = TokenKind::SysVar;
          ++j;
        }
        while (j < n && has_class(at(j), kNameOrDot)) ++j;
        sink.push(kind, i, j);
        i = j;
        continue;
      }
      case TokenStart::digit: {
        size_t j = i + 1;
        bool plain = true;
        for (;;) {
          j = run_end(j, [&](unsigned char b) {
            if (!has_class(b, kNameOrDot)) return false;
            plain &= has_class(b, kNumeric);
            return true;
          });
          // An exponent's sign: 1e+5, 2E-3.
          const unsigned char b = at(j);
          if ((b == '+' || b == '-') && (at(j - 1) | 0x20) == 'e' && is_digit(at(j + 1))) {
            ++j;
            continue;
          }
          break;
        }
        bool prefixed = j - i >= 2 && c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'b');
        sink.push(plain || prefixed ? TokenKind::Number : TokenKind::Word, i, j);
        i = j;
        continue;
      }
      case TokenStart::dot:
        if (is_digit(at(i + 1)) && (sink.empty() || (sink.last_kind() != TokenKind::Word &&
                                                     sink.last_kind() != TokenKind::QuotedIdent))) {
          size_t j = i + 1;
          while (j < n && ((at(j) >= '0' && at(j) <= '9') ||
                           static_cast<unsigned>((at(j) | 0x20) - 'a') < 26u))
            ++j;
          sink.push(TokenKind::Number, i, j);
          i = j;
          continue;
        }
        break;
      case TokenStart::prefix:
        if (at(i + 1) == '\'') {
          size_t close = quoted_end(text, i + 1, !nbe);
          if (close == std::string_view::npos) return "unterminated quoted token";
          sink.push(TokenKind::String, i, close);
          i = close;
          continue;
        }
        [[fallthrough]];
      case TokenStart::name: {
        size_t j = run_end(i + 1, [&](unsigned char b) { return has_class(b, kNameByte); });
        sink.push(TokenKind::Word, i, j);
        i = j;
        continue;
      }
      case TokenStart::other:
        break;
    }
    const unsigned char next = at(i + 1);
    size_t len = 1;
    switch (c) {
      case '<':
        len = next == '=' ? (at(i + 2) == '>' ? 3 : 2) : (next == '>' || next == '<') ? 2 : 1;
        break;
      case '-':
        len = next == '>' ? (at(i + 2) == '>' ? 3 : 2) : 1;
        break;
      case ':':
      case '!':
      case '=':
      case '~':
        len = next == '=' ? 2 : 1;
        break;
      case '>':
        len = next == '=' || next == '>' ? 2 : 1;
        break;
      case '|':
      case '&':
        len = next == c ? 2 : 1;
        break;
      default:
        break;
    }
    sink.push(TokenKind::Operator, i, i + len);
    i += len;
  }
  if (stopped) return std::string(kCancelledMessage);
  return std::nullopt;
}

}  // namespace tarnwell::sql_guard
