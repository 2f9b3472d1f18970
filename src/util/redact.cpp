#include "util/redact.h"

#include "util/unicode.h"
#include "util/utf8.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kMask = "****";

// RE2's \s and \S are ASCII only; these are the Unicode White_Space class and its complement.
#define TW_WS "\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}"
#define TW_S "[" TW_WS "]"
#define TW_NS "[^" TW_WS "]"

struct Rule {
  RE2 pattern;
  const char* rewrite;
};

// Groups: key word, separator, value.
const RE2& password_pair_rule() {
  static const RE2 rule("(?i)(password|passwd|pwd|passphrase|secret)(" TW_S "*[=:]" TW_S
                        "*)(\"[^\"]*\"|'[^']*'|" TW_NS "+)");
  return rule;
}

const std::array<Rule, 3>& redaction_rules() {
  // Built once; RE2 objects are safe to share between threads after construction.
  static const std::array<Rule, 3> rules = {
      Rule{RE2("(?i)(identified" TW_S "+(?:with" TW_S "+" TW_NS "+" TW_S "+)?by" TW_S
               "+)('[^']*'|\"[^\"]*\")"),
           "\\1'****'"},
      Rule{RE2("(?i)([a-z][a-z0-9+.-]*://[^:/@" TW_WS "]+:)[^@" TW_WS "]+@"), "\\1****@"},
      Rule{RE2("(^|" TW_S ")(-p)(" TW_NS "+)"), "\\1\\2****"},
  };
  return rules;
}

// The server's "(using password: YES)" or "(using password: NO)" tells whether a password was
// sent, not which, so it stays readable with the quote or full stop that may close it (the dump
// tool quotes the server's message). Any other value is masked, YES and NO included.
bool is_server_answer(std::string_view before, const re2::StringPiece* groups) {
  static const RE2 answer("(?:YES|NO)\\)[\"']?[.,;]?");
  return before.ends_with("(using ") && groups[1] == "password" && groups[2] == ": " &&
         RE2::FullMatch(groups[3], answer);
}

void mask_password_pairs(std::string& text) {
  const RE2& rule = password_pair_rule();
  const re2::StringPiece input(text);
  std::string out;
  re2::StringPiece groups[4];
  std::size_t from = 0;
  while (from < input.size() && rule.Match(input, from, input.size(), RE2::UNANCHORED, groups, 4)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - input.data());
    out.append(text, from, start - from);
    if (is_server_answer(std::string_view(text).substr(0, start), groups)) {
      out.append(groups[0].data(), groups[0].size());
    } else {
      out.append(groups[1].data(), groups[1].size()).append(groups[2].data(), groups[2].size());
      out.append(kMask);
    }
    from = start + groups[0].size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

#undef TW_NS
#undef TW_S
#undef TW_WS

struct SecretSet {
  std::shared_mutex mutex;
  std::vector<std::string> secrets;  // distinct, in registration order
};

SecretSet& secret_set() {
  static SecretSet set;
  return set;
}

std::string replace_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, from)) {
    out.append(text.substr(from, pos - from));
    out.append(kMask);
    from = pos + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string working(text);
  {
    auto& set = secret_set();
    std::shared_lock lock(set.mutex);
    if (!set.secrets.empty()) {
      std::vector<const std::string*> sorted;
      sorted.reserve(set.secrets.size());
      for (const auto& s : set.secrets) sorted.push_back(&s);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto* a, const auto* b) { return a->size() > b->size(); });
      for (const auto* secret : sorted) {
        if (working.find(*secret) != std::string::npos) working = replace_all(working, *secret);
      }
    }
  }
  // A byte that is not valid UTF-8 would stop a rule short and leave the rest of a value visible.
  working = to_valid_utf8(working);
  mask_password_pairs(working);
  for (const auto& rule : redaction_rules()) {
    RE2::GlobalReplace(&working, rule.pattern, rule.rewrite);
  }
  return working;
}

void register_secret(std::string_view secret) {
  if (code_point_count(secret) < 4) return;
  auto& set = secret_set();
  std::unique_lock lock(set.mutex);
  if (std::find(set.secrets.begin(), set.secrets.end(), secret) == set.secrets.end()) {
    set.secrets.emplace_back(secret);
  }
}

}  // namespace tarnwell
