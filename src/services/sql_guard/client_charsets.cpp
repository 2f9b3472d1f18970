#include "services/sql_guard/client_charsets.h"

#include "services/sql_guard/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace tarnwell::sql_guard {

namespace {

struct ByteCharset {
  std::string_view name;
  std::array<uint16_t, 256> code_points;  // what each byte stands for
};

// Taken from the server (tests/fixtures/sql_guard/regenerate_charsets.sh); a byte the set does
// not define reads as "?", as the server reads it.
constexpr ByteCharset kByteCharsets[] = {
#include "services/sql_guard/client_charsets_table.inc"
};

void append_utf8(std::string& out, uint16_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

const ByteCharset* byte_charset(std::string_view charset) {
  std::string lower(charset);
  for (char& c : lower) c = ascii_lower(c);
  const auto* set = std::find_if(std::begin(kByteCharsets), std::end(kByteCharsets),
                                 [&](const ByteCharset& s) { return s.name == lower; });
  return set == std::end(kByteCharsets) ? nullptr : set;
}

// The next code point of UTF-8 text at i (moving i past it); nothing for a malformed sequence
// or one beyond the first plane, which no single-byte set holds.
std::optional<uint16_t> next_code_point(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  uint32_t c = length == 1 ? lead : lead & (length == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next >> 6) != 0x2) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  i += length;
  return static_cast<uint16_t>(c);
}

struct LexTable {
  std::string_view name;
  std::string_view classes;  // one letter a byte: 's' space, 'c' control, '.' the rest
};

// Taken from the server's lexer (tests/fixtures/sql_guard/regenerate_charsets.sh).
constexpr LexTable kLexTables[] = {
#include "services/sql_guard/client_charsets_lex.inc"
};
static_assert(std::size(kLexTables) == kLexCharsets);

constexpr std::array<LexBytes, kLexCharsets> kLexBytes = [] {
  std::array<LexBytes, kLexCharsets> sets{};
  for (size_t i = 0; i < kLexCharsets; ++i) {
    sets[i].index = static_cast<uint8_t>(i);
    if (kLexTables[i].classes.size() != 256) throw std::logic_error("a byte table is not whole");
    for (size_t c = 0; c < 256; ++c) {
      const char letter = kLexTables[i].classes[c];
      sets[i].bytes[c] = letter == 's'   ? LexByte::space
                         : letter == 'c' ? LexByte::control
                                         : LexByte::other;
    }
  }
  return sets;
}();

constexpr size_t kUtf8mb4 = [] {
  size_t i = 0;
  while (kLexTables[i].name != "utf8mb4") ++i;
  return i;
}();

}  // namespace

const std::array<LexBytes, kLexCharsets>& all_lex_bytes() {
  return kLexBytes;
}

const LexBytes& lex_bytes(std::string_view charset) {
  std::string lower(charset);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "utf8") lower = "utf8mb3";
  size_t found = kUtf8mb4;
  for (size_t i = 0; i < kLexCharsets; ++i) {
    if (kLexTables[i].name == lower) found = i;
  }
  return kLexBytes[found];
}

std::optional<std::string> name_in_charset(std::string_view charset, std::string_view utf8) {
  const ByteCharset* set = byte_charset(charset);
  if (!set) return std::string(utf8);
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = next_code_point(utf8, i);
    if (!c) return std::nullopt;
    const auto* at = std::find(set->code_points.begin(), set->code_points.end(), *c);
    // "?" stands for every byte the set does not define; only the byte "?" says it.
    if (*c == '?') at = set->code_points.begin() + '?';
    if (at == set->code_points.end()) return std::nullopt;
    out.push_back(static_cast<char>(at - set->code_points.begin()));
  }
  return out;
}

std::string name_in_utf8(std::string_view charset, std::string_view bytes) {
  if (charset.starts_with("utf8") || charset == "binary") return std::string(bytes);
  const ByteCharset* set = byte_charset(charset);
  if (!set) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) append_utf8(out, set->code_points[byte]);
  return out;
}

}  // namespace tarnwell::sql_guard
