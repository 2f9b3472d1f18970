// Names as the server reads them: a statement's bytes mean what its client character set says,
// and the server keeps every name in UTF-8. The dump writes each stored program in the
// character set it was made under, so the same name may stand in the dump in two encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::sql_guard {

// The name's bytes, read in the client character set, in UTF-8; unchanged for the UTF-8 sets,
// binary, and a set the policy does not accept (it refuses switching to one).
std::string name_in_utf8(std::string_view charset, std::string_view bytes);
// The other way: a UTF-8 name as the bytes that say it in the client character set; nothing
// when the set has no byte for one of its characters.
std::optional<std::string> name_in_charset(std::string_view charset, std::string_view utf8);

// How the server's lexer reads a byte outside strings and quoted names in one client character
// set: a space separates words and, after "--", opens a comment, as a control byte does.
enum class LexByte : uint8_t { other, space, control };

struct LexBytes {
  std::array<LexByte, 256> bytes{};
  uint8_t index = 0;  // the set's place among kLexCharsets, for tables made from these

  bool space(unsigned char c) const { return bytes[c] == LexByte::space; }
  bool opens_comment_after_dashes(unsigned char c) const { return bytes[c] != LexByte::other; }
};

inline constexpr size_t kLexCharsets = 28;

// The bytes of the client character set `charset`, as the server's lexer reads them; those of
// utf8mb4 for a set the policy does not accept (it refuses switching to one).
const LexBytes& lex_bytes(std::string_view charset);
// Every set's, in index order.
const std::array<LexBytes, kLexCharsets>& all_lex_bytes();

}  // namespace tarnwell::sql_guard
