#include "services/sql_guard/client_charsets.h"

#include "services/sql_guard/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>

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

}  // namespace

std::string name_in_utf8(std::string_view charset, std::string_view bytes) {
  std::string lower(charset);
  for (char& c : lower) c = ascii_lower(c);
  if (lower.starts_with("utf8") || lower == "binary") return std::string(bytes);
  const auto* set = std::find_if(std::begin(kByteCharsets), std::end(kByteCharsets),
                                 [&](const ByteCharset& s) { return s.name == lower; });
  if (set == std::end(kByteCharsets)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) append_utf8(out, set->code_points[byte]);
  return out;
}

}  // namespace tarnwell::sql_guard
