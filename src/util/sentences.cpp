/*
 * Assembles user-facing text by appending to a local string, keeping no state between calls.
 */
#include "util/sentences.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwell {

std::string join_sentences(std::string_view text, std::string_view sentence) {
  // Trailing blanks go first, so "Saved. " is seen to end in a full stop and gets no second one.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  std::string joined(text);
  if (sentence.empty()) return joined;
  if (joined.empty()) return std::string(sentence);
  const char last = joined.back();
  if (last != '.' && last != '!' && last != '?') joined += '.';
  joined += ' ';
  joined += sentence;
  return joined;
}

std::string named_list(const std::vector<std::string>& items, std::size_t named,
                       std::string_view separator, std::string_view last) {
  const std::size_t shown = std::min(items.size(), named);
  const bool all = shown == items.size();
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    // Only a complete list uses `last`: for three items with `named` 3 it stands before i = 2,
    // while with `named` 2 the one gap takes `separator`.
    if (i > 0) text += all && i + 1 == shown && !last.empty() ? last : separator;
    text += items[i];
  }
  if (!all) text += fmt::format(" and {} more", items.size() - shown);
  return text;
}

}  // namespace tarnwell
