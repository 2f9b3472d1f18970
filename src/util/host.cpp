/*
 * Judges a host by its text alone, without a name lookup, so a name that merely resolves to a
 * loopback address does not count.
 */
#include "util/host.h"

#include "util/unicode.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace tarnwell {

bool is_loopback_host(std::string_view host) {
  std::string text = trim_whitespace(host);
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  std::string value(rest);
  auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::string lower(value.size(), '\0');
  std::transform(value.begin(), value.end(), lower.begin(), ascii_lower);
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, value.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, value.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace tarnwell
