#include "util/sentences.h"

namespace tarnwell {

std::string join_sentences(std::string_view text, std::string_view sentence) {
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

}  // namespace tarnwell
