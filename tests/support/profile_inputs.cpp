/*
 * Builds a complete direct profile and derives the tunnel one from it by changing the connection
 * type and adding the SSH settings, so a change to the direct input's values reaches both.
 */
#include "profile_inputs.h"

namespace tarnwell::testing {

ProfileInput direct_profile_input(std::string name) {
  ProfileInput input;
  input.name = std::move(name);
  input.environment = Environment::production;
  input.connection_type = ConnectionType::direct_tcp;
  input.mysql_host = "db.example.com";
  input.mysql_port = 3306;
  input.mysql_username = "app";
  input.connect_timeout_secs = 10;
  return input;
}

ProfileInput tunnel_profile_input(std::string name) {
  ProfileInput input = direct_profile_input(std::move(name));
  input.connection_type = ConnectionType::ssh_tunnel;
  input.ssh = SshConfig{"bastion.example.com", 22, "deploy", SshAuthMethod::password, std::nullopt};
  return input;
}

}  // namespace tarnwell::testing
