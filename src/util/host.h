// Host-name facts shared by the profile rules, the endpoint builder and the locality check.
#pragma once

#include <string_view>

namespace tarnwell {

// True for "localhost" (any ASCII case), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1,
// after trimming white space and removing enclosing brackets.
bool is_loopback_host(std::string_view host);

}  // namespace tarnwell
