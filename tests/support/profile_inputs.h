// Valid profile inputs for tests to start from and change one field at a time.
#pragma once

#include "models/profile.h"

#include <string>

namespace tarnwell::testing {

// direct_tcp to db.example.com:3306 as app, production, 10 s time-out, every secret "keep".
ProfileInput direct_profile_input(std::string name = "Prod");
// The same through an ssh_tunnel to bastion.example.com:22 as deploy with password login.
ProfileInput tunnel_profile_input(std::string name = "Tunnel");

}  // namespace tarnwell::testing
