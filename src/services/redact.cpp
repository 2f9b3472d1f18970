/*
 * Masks registered secrets in text: registering takes the shared set's lock exclusively, while
 * redacting shares it, so concurrent calls can redact together.
 */
#include "services/redact.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace tarnwell {

// Interim: registered secrets only; the pattern rules follow with the foundation work.
namespace {
std::shared_mutex g_mutex;
std::set<std::string>& secrets() {
  static std::set<std::string> s;
  return s;
}
}  // namespace

std::string redact(std::string_view text) {
  std::string out(text);
  std::shared_lock lock(g_mutex);
  std::vector<std::string> sorted(secrets().begin(), secrets().end());
  // Longest first: with `abcd` and `abcdef` registered, `abcdef` becomes `****`, not `****ef`.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : sorted) {
    for (auto pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + 4)) {
      out.replace(pos, s.size(), "****");
    }
  }
  return out;
}

void register_secret(std::string_view secret) {
  // Also keeps out the empty string, which would match at every position.
  if (secret.size() < 4) return;
  std::unique_lock lock(g_mutex);
  secrets().emplace(secret);
}

}  // namespace tarnwell
