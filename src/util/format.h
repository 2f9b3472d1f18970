// Small text helpers shared by the pipeline and the reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell {

// "512 B", "1.5 KB", ... "2.0 TB" (at most four divisions by 1024).
std::string format_size(std::uint64_t bytes);
// "1 table", "2 tables": the count with the word that fits it.
std::string counted(std::uint64_t count, std::string_view one, std::string_view many);
// The word that fits the count, without it: "the table `a`", "the tables `a`, `b`".
std::string_view plural(std::uint64_t count, std::string_view one, std::string_view many);
// Every character (not byte) other than an ASCII letter, digit, '_' or '-' becomes one '_'.
std::string safe_file_stem(std::string_view text);
// The name in backticks with each backtick inside doubled, as SQL quotes it.
std::string quote_identifier(std::string_view name);

}  // namespace tarnwell
