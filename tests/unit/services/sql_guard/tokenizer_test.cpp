/*
 * Checks how SQL text is split into typed byte ranges. Short inputs go through a helper that
 * renders the tokens as one string, so a whole split is compared at once. Long quoted tokens are
 * compared with a slow reference scan, and inputs of about 16 MiB are run with cancel callbacks
 * that answer both ways.
 */
#include "services/sql_guard/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::sql_guard {
namespace {

// Renders each token as a kind letter, a colon and its source text, so "x.5" gives "W:x O:. N:5".
// A tokenizer error replaces the whole string.
std::string kinds(std::string_view text, bool ansi = false,
                  const LexBytes& lex = lex_bytes("utf8mb4")) {
  std::vector<Token> tokens;
  if (auto error = tokenize(text, false, ansi, lex, tokens)) return "error: " + *error;
  std::string out;
  for (const auto& token : tokens) {
    // Indexed by the numeric value of the token kind, so the letters must stay in the order of the
    // enum.
    static const char* names[] = {"W", "Q", "S", "N", "U", "V", "O"};
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(token.kind)];
    out += ':';
    out += text.substr(token.start, token.end - token.start);
  }
  return out;
}

TEST(TokenizerTest, Kinds) {
  // A dot after a name is an operator, so x.5 splits in three, while .5e3 after a space is one
  // number. A digit followed by letters, as in 1abc, is a word.
  const std::pair<std::string, std::string> cases[] = {
      {"SET @a:=@@session.x", "W:SET U:@a O::= V:@@session.x"},
      {"x.5 .5e3", "W:x O:. N:5 N:.5e3"},
      {"1e+5 0x1F 0b01 1abc 12", "N:1e+5 N:0x1F N:0b01 W:1abc N:12"},
      {"X'41' n'a' b'1' _utf8mb4'x'", "S:X'41' S:n'a' S:b'1' W:_utf8mb4 S:'x'"},
      {"\"a\" `b``c` 'd''e\\'f'", "S:\"a\" Q:`b``c` S:'d''e\\'f'"},
      {"@'x y' @`z` @ @@", "U:@'x y' U:@`z` U:@ U:@ U:@"},
      {"a<=>b ->> := != <> || ; (", "W:a O:<=> W:b O:->> O::= O:!= O:<> O:|| O:; O:("},
      {"'open", "error: unterminated quoted token"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kinds(text), expected) << text;
  EXPECT_EQ(kinds("\"a\\\"", true), "Q:\"a\\\"");
}

// A byte from 0x80 up is a space, a control byte or part of a name as the client character set
// has the server's lexer read it.
TEST(TokenizerTest, BytesFromTheHighHalfAreReadInTheClientCharacterSet) {
  struct CharsetCase {
    const char* charset;
    std::string text;
    std::string kinds;
  };
  // The literals are split after a hex escape because a following D, a, b, E or 1 would be read as
  // more hex digits. Byte A0 is a space in latin1, part of a name in cp852 and an operator in hp8.
  const CharsetCase cases[] = {
      {"latin1",
       "DATA\xA0"
       "DIRECTORY",
       "W:DATA W:DIRECTORY"},
      {"utf8mb4",
       "DATA\xA0"
       "DIRECTORY",
       "W:DATA\xA0"
       "DIRECTORY"},
      {"latin1",
       "FROM\xA0"
       "a5.t",
       "W:FROM W:a5 O:. W:t"},
      {"latin1",
       "caf\xE9 \xA0\xA0;\xA0"
       "END",
       "W:caf\xE9 O:; W:END"},
      {"cp852",
       "a\xFF"
       "b \xA0",
       "W:a W:b W:\xA0"},
      {"hp8",
       "a\xA0"
       "b",
       "W:a O:\xA0 W:b"},
      {"latin2",
       "a\x7F"
       "b",
       "W:a O:\x7F W:b"},
      {"latin1",
       "@x\xA0:=\xA0"
       "1",
       "U:@x O::= N:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(c.text, false, lex_bytes(c.charset)), c.kinds) << c.charset << ": " << c.text;
  }
}

// Quoted tokens are scanned 64 bytes at a time while the text lasts: an escape, a doubled quote
// or a run of backslashes must end the token where a byte-by-byte reading ends it.
TEST(TokenizerTest, LongQuotedTokensEndWhereAByteByByteReadingEndsThem) {
  // Returns the offset just past the closing quote, or npos if the text runs out first. For 'a''b'
  // x it steps over the doubled quote at 2 and returns 6.
  auto byte_by_byte_end = [](const std::string& text, bool escapes) {
    for (size_t j = 1; j < text.size(); ++j) {
      if (escapes && text[j] == '\\') {
        ++j;
      } else if (text[j] == text[0]) {
        if (j + 1 == text.size() || text[j + 1] != text[0]) return j + 1;
        ++j;
      }
    }
    return std::string::npos;
  };
  const std::string pieces[] = {"\\Q", "QQ", "\\\\", "\\\\\\Q", "Q", "\\\\Q", "\\"};
  for (char quote : {'\'', '"', '`'}) {
    for (std::string piece : pieces) {
      std::replace(piece.begin(), piece.end(), 'Q', quote);
      // Starts the piece at byte 1 up to byte 140, which carries it over two 64-byte boundaries. A
      // tail of 0 makes it touch the closing quote, and 70 leaves more than one block after it.
      for (size_t offset = 0; offset < 140; ++offset) {
        for (size_t tail : {size_t{0}, size_t{1}, size_t{70}}) {
          std::string text =
              quote + std::string(offset, 'f') + piece + std::string(tail, 'g') + quote + " x";
          for (bool nbe : {false, true}) {
            const bool escapes = quote != '`' && !nbe;
            std::vector<Token> tokens;
            auto error = tokenize(text, nbe, false, tokens);
            size_t end = byte_by_byte_end(text, escapes);
            std::string where = "piece [" + piece + "] offset " + std::to_string(offset) +
                                " tail " + std::to_string(tail) + " nbe " + std::to_string(nbe);
            if (end == std::string::npos) {
              EXPECT_EQ(error, "unterminated quoted token") << where;
            } else {
              // The error is not checked here: piece Q with a tail of 1 ends the first token
              // early, and the last quote then opens a token that never closes.
              ASSERT_FALSE(tokens.empty()) << where;
              EXPECT_EQ(tokens[0].start, 0u) << where;
              EXPECT_EQ(tokens[0].end, end) << where;
            }
          }
        }
      }
    }
  }
}

// A cancel stops the pass in a statement of many tokens and inside one token of any length
// (a blob written in hex, a name).
TEST(TokenizerTest, CancelStopsALongStatementAndALongToken) {
  std::string many;
  while (many.size() < (16u << 20)) many += "(1,2.5,x),";
  const std::string shapes[] = {many, "0x" + std::string(16u << 20, 'A'),
                                "1" + std::string(16u << 20, '2'), std::string(16u << 20, 'n')};
  for (const auto& text : shapes) {
    std::vector<Token> tokens;
    EXPECT_FALSE(tokenize(text, false, false, tokens, [] { return false; }));
    auto refused = tokenize(text, false, false, tokens, [] { return true; });
    ASSERT_TRUE(refused) << text.substr(0, 20);
    EXPECT_EQ(*refused, kCancelledMessage);
  }
}

}  // namespace
}  // namespace tarnwell::sql_guard
