// Unicode-aware text helpers over UTF-8 (ICU classes, never hand-made tables).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell {

// The scalar values of UTF-8 text; each invalid byte sequence becomes one U+FFFD.
std::u32string code_points(std::string_view text);
// Number of Unicode scalar values; each invalid byte sequence counts as one.
std::size_t code_point_count(std::string_view text);
// Removes White_Space code points at both ends.
std::string trim_whitespace(std::string_view text);
// Full Unicode lower-casing (context-free, root locale); invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view text);
// The order of names on every list, as people read them and the same in every locale: ICU's root
// collation at primary strength, so letter case and accents count for nothing and a letter with
// an accent stands beside its base letter. Negative, zero or positive.
int compare_names(std::string_view a, std::string_view b);
// Equal when A to Z match a to z; every other byte must be the same.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tarnwell
